// Preloaded into a program under test: its wall clock (CLOCK_REALTIME and
// the calls built on it) runs TESSARUNE_REALTIME_OFFSET_SECONDS ahead of
// the machine's, while the kernel keeps stamping files with the machine's
// time. To the program that is the machine's clock stepped back by that
// much after it last looked (a time synchronisation, a resume), without
// touching the machine's clock. The monotonic clocks are left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

long offsetSeconds() {
    static const long offset = [] {
        const char* text = std::getenv("TESSARUNE_REALTIME_OFFSET_SECONDS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return offset;
}

ClockGettime realClockGettime() {
    static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool isWallClock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* at) noexcept {
    const int rc = realClockGettime()(clock, at);
    if (rc == 0 && isWallClock(clock)) at->tv_sec += offsetSeconds();
    return rc;
}

int gettimeofday(struct timeval* at, void*) noexcept {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    at->tv_sec = now.tv_sec;
    at->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) noexcept {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return static_cast<time_t>(-1);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}

}  // extern "C"
