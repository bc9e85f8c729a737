// TessaruneFinderProtocol: the seven helper methods the Finder extension's
// connection exports. Same selectors, arguments and replies as in
// TessaruneHelperProtocol; nothing else is served on that connection.
#pragma once

#include "shared/protocol/ReplyTypes.hpp"

namespace tr::protocol {

class TessaruneFinderProtocol {
public:
    virtual ~TessaruneFinderProtocol() = default;

    virtual void helperVersion(TextReply reply) = 0;
    virtual void protocolVersion(Int64Reply reply) = 0;
    virtual void getHelperSettings(DataErrorReply reply) = 0;
    virtual void indexedXIDs(std::string volumeUUID, DataErrorReply reply) = 0;
    virtual void fileVersions(std::string volumeUUID, std::string path, DataErrorReply reply) = 0;
    virtual void finderSyncRoots(DataErrorReply reply) = 0;
    virtual void issueFinderActionTicket(std::string action, std::string payload, TextErrorReply reply) = 0;
};

// The file-manager host starts the application with the link in this
// environment variable, which only the same user can read, and never on its
// command line, which every user can.
inline constexpr const char* kOpenLinkVariable = "TESSARUNE_OPEN_LINK";

}  // namespace tr::protocol
