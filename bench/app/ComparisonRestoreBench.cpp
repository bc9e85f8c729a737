// Restores out of a snapshot mount through the comparison window's copy (a
// worker copy into a temporary sibling, then one rename), against
// `cp -a --reflink=always` of the same items from the same mount. Root, on
// a btrfs loop volume. While the copy runs a 5 ms timer on the GUI thread
// records the longest stall. Prints the figures; exits 1 only on a failed
// copy.
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <btrfsutil.h>

#include "app/core/helper/HelperCalls.hpp"
#include "app/core/comparison/ComparisonRestore.hpp"
#include "bench/support/ResidentMemory.hpp"
#include "shared/runtime/DispatchQueue.hpp"
#include "tests/support/BtrfsFixture.hpp"
#include "tests/support/TempDir.hpp"

using namespace tr;
using namespace tr::app;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The defaults describe a restore that never ran: `ok` turns true only when a copy reports
// success.
struct Timed {
    double seconds = 0;
    double longestStallMs = 0;
    bool ok = false;
};

// The window's restore of one row: the copy on the worker, the GUI thread
// free for its timer.
Timed restoreThroughWindow(QueueOffloader& worker, const std::string& mountRoot, const std::string& rowPath,
                           const std::string& destination) {
    Timed timed;
    // Opened before the clock starts, so the time covers the copy alone. A failure returns the
    // defaults, and `main` then exits with 1.
    auto item = openSnapshotItem(mountRoot, rowPath);
    if (!item) {
        std::cerr << item.error().description << "\n";
        return timed;
    }
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    auto last = Clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        // This is the whole gap between two ticks, the 5 ms interval included, so even an
        // unhindered loop reads about 5 ms.
        timed.longestStallMs =
            std::max(timed.longestStallMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });
    const auto start = Clock::now();
    tick.start();
    // The worker's function owns copies of the item and the destination. The completion refers to
    // locals of this frame, which is sound because `loop.exec()` holds the frame until the
    // completion quits the loop.
    startCopy<Result<PlacedItem>>(
        worker, &loop, [item = *item, destination](CopyProgress& p) { return restoreItem(item, destination, false, p); },
        [&](Result<PlacedItem> placed) {
            timed.ok = placed.ok();
            if (!placed) std::cerr << placed.error().description << "\n";
            // Quits on failure as well, or `exec` would never return. A quit before `exec` has no
            // effect, so the completion has to arrive through the event loop.
            loop.quit();
        });
    loop.exec();
    // Includes the delivery of the result back to this thread, which a user would wait for too.
    timed.seconds = secondsSince(start);
    return timed;
}

// The time includes starting the `cp` process, which weighs more on a short copy.
double copyWithCp(const std::string& from, const std::string& to) {
    const auto start = Clock::now();
    auto r = testing::run({"cp", "-a", "--reflink=always", from, to});
    const double seconds = secondsSince(start);
    if (r.status != 0) std::cerr << r.err;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    uint64_t fileMiB = 1024, imageGiB = 4;
    // Steps by one, so each argument is compared with the option names, values included.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files") files = std::atoi(argv[i + 1]);
        if (a == "--file-mib") fileMiB = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--image-gib") imageGiB = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (::geteuid() != 0) {
        std::cerr << "run as root: the benchmark makes a btrfs loop volume\n";
        // Status 2 sets a missing privilege apart from a failed run, which gives 1.
        return 2;
    }
    QCoreApplication app(argc, argv);
    // The shift turns GiB into bytes: 4 becomes 4,294,967,296. The image has to hold the small
    // files, the big file and whatever space the four copies take.
    testing::BtrfsFixture volume(testing::BtrfsFixture::Options{.imageBytes = imageGiB << 30});
    const std::string vol = volume.volume();

    std::filesystem::create_directories(vol + "/tree");
    const std::string small(4096, 'x');
    for (int i = 0; i < files; ++i)
        testing::writeFile(vol + "/tree/f" + std::to_string(i), small);
    {
        // The big file is written as `fileMiB` chunks of 1 MiB, so its content never has to fit in
        // memory at once.
        const std::string chunk(1 << 20, 'b');
        std::FILE* f = std::fopen((vol + "/big").c_str(), "wb");
        for (uint64_t i = 0; f && i < fileMiB; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
        if (f) std::fclose(f);
    }
    ::sync();
    if (btrfs_util_create_snapshot((vol).c_str(), (volume.topLevel() + "/bench-snap").c_str(),
                                   BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr) != BTRFS_UTIL_OK) {
        std::cerr << "snapshot failed\n";
        return 1;
    }
    // The helper's mount, as the window finds it.
    const std::string mountRoot = volume.directory() + "/snap-mount";
    std::filesystem::create_directories(mountRoot);
    // A second, read-only mount of the same filesystem, showing only the snapshot. Source and
    // destination share one btrfs, which `--reflink=always` needs, as it fails rather than fall
    // back to copying the data.
    if (::mount(volume.loopDevice().c_str(), mountRoot.c_str(), "btrfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                "subvol=bench-snap") != 0) {
        std::perror("mount");
        return 1;
    }

    auto queue = runtime::DispatchQueue::serial("com.brambleoak.tessarune.bench.restore");
    QueueOffloader worker(queue);
    // Each copy gets its own destination on the volume, so none meets the files of another. Both
    // ways read the same snapshot items.
    const auto cpFolder = copyWithCp(mountRoot + "/tree", vol + "/cp-tree");
    const auto cpFile = copyWithCp(mountRoot + "/big", vol + "/cp-big");
    const auto folder = restoreThroughWindow(worker, mountRoot, "/tree", vol + "/restored-tree");
    const auto file = restoreThroughWindow(worker, mountRoot, "/big", vol + "/restored-big");
    // The worker is drained before the mount is given up, so no job still has files open under it.
    worker.waitUntilIdle(std::chrono::seconds(10));
    volume.forget(mountRoot);

    std::printf("folder of %d files: cp %.3f s, window %.3f s (%.2fx, target 1.5x)\n", files, cpFolder,
                folder.seconds, folder.seconds / cpFolder);
    std::printf("file of %llu MiB: cp %.3f s, window %.3f s (%.2fx, target 2x)\n",
                static_cast<unsigned long long>(fileMiB), cpFile, file.seconds, file.seconds / cpFile);
    // The worse of the two restores, but compared with the folder's `cp` time in either case: 20
    // ms against 0.5 s prints 0.040x.
    const double stall = std::max(folder.longestStallMs, file.longestStallMs);
    std::printf("longest GUI stall %.1f ms (%.3fx the cp folder copy, target 0.05x)\n", stall,
                stall / 1000.0 / cpFolder);
    std::printf("peak RSS %.1f MiB\n", bench::peakMiB());
    // Only the two window restores decide the status. A missed target shows in the printed ratios
    // alone.
    return folder.ok && file.ok ? 0 : 1;
}
