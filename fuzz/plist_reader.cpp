// Binary property lists: every accessor of the reader over a walk of the
// object graph, then the one decoder built on it (a comparison result).
#include "fuzz/FuzzSupport.hpp"
#include "shared/diff/DiffResultCoding.hpp"
#include "shared/plist/BinaryPlistReader.hpp"

namespace {

using tr::plist::BinaryPlistReader;
using Kind = BinaryPlistReader::Kind;

// References may form cycles and shared children; the walk stops at a
// fixed depth and a fixed number of visits.
constexpr int kMaxDepth = 16;
constexpr uint64_t kMaxChildren = 64;
constexpr int kMaxVisits = 4096;

void walk(const BinaryPlistReader& r, BinaryPlistReader::Ref ref, int depth, int& visits) {
    if (depth > kMaxDepth || ++visits > kMaxVisits) return;
    auto kind = r.kind(ref);
    if (!kind.ok()) return;
    switch (*kind) {
        case Kind::boolean: (void)r.boolean(ref); break;
        case Kind::integer:
            (void)r.integer(ref);
            (void)r.unsignedInteger(ref);
            break;
        case Kind::real: (void)r.real(ref); break;
        case Kind::date: (void)r.date(ref); break;
        case Kind::data: (void)r.data(ref); break;
        case Kind::string:
            (void)r.string(ref);
            (void)r.stringEquals(ref, "path");
            break;
        case Kind::array:
            if (auto c = r.array(ref); c.ok())
                for (uint64_t i = 0; i < std::min(c->count, kMaxChildren); ++i) walk(r, r.element(*c, i), depth + 1, visits);
            break;
        case Kind::dictionary:
            if (auto c = r.dictionary(ref); c.ok()) {
                (void)r.lookup(*c, "path");
                for (uint64_t i = 0; i < std::min(c->count, kMaxChildren); ++i) {
                    walk(r, r.element(*c, i), depth + 1, visits);
                    walk(r, r.value(*c, i), depth + 1, visits);
                }
            }
            break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = tr::fuzz::asText(data, size);
    if (auto reader = BinaryPlistReader::open(bytes); reader.ok()) {
        int visits = 0;
        walk(*reader, reader->top(), 0, visits);
    }
    (void)tr::decodeDiffResultPlist(bytes);
    return 0;
}
