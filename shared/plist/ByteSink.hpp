// Where an encoder's bytes go: a file being written, a string in memory.
#pragma once

#include <string>
#include <string_view>

namespace tr::plist {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False once the bytes could not be taken; later writes are ignored.
    virtual bool write(std::string_view bytes) = 0;
};

class StringSink final : public ByteSink {
public:
    bool write(std::string_view bytes) override {
        data.append(bytes);
        return true;
    }
    std::string data;
};

}  // namespace tr::plist
