/*
 * Converts the e-mail outbox to JSON text and back. Encoding joins two parts into one object: the
 * pending items, written one at a time, and a small tree with the other fields. Decoding gives
 * either a complete outbox or an error, since whatever is thrown on the way ends in the one catch.
 * Both functions spell out the key names, so a key renamed on one side only would be read as
 * missing and keep its default.
 */
#include "helper/notify/EmailOutbox.hpp"

#include <nlohmann/json.hpp>

#include "shared/core/Error.hpp"
#include "shared/core/Json.hpp"

namespace tr::notify {

std::string encodeOutbox(const EmailOutbox& o) {
    // Item by item into one buffer sized up front: one tree of 500 items and
    // its growing text cost more than writing the file.
    std::string text;
    text.reserve(512 * (o.pending.size() + 1) + 40 * o.sentSourceIDs.size());
    text += "{\"pending\":[";
    for (size_t i = 0; i < o.pending.size(); ++i) {
        if (i != 0) text += ',';
        text += nlohmann::json(o.pending[i]).dump();
    }
    text += "],";
    nlohmann::ordered_json rest;
    rest["dropped"] = o.dropped;
    if (o.lastSentAt) rest["lastSentAt"] = formatISO8601(*o.lastSentAt);
    if (o.lastError) rest["lastError"] = *o.lastError;
    rest["consecutiveFailures"] = o.consecutiveFailures;
    // Made an object explicitly because a default-constructed value is null: an empty map would be
    // written as null, and decodeOutbox() would refuse the whole outbox.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [key, date] : o.lastEmailedByKey) keys[key] = formatISO8601(date);
    rest["lastEmailedByKey"] = std::move(keys);
    if (o.retryNotBefore) rest["retryNotBefore"] = formatISO8601(*o.retryNotBefore);
    rest["failureReported"] = o.failureReported;
    rest["emailedUnresolvedKeys"] = o.emailedUnresolvedKeys;
    rest["sentSourceIDs"] = o.sentSourceIDs;
    const std::string tail = rest.dump();
    // The tail looks like {"dropped":0,...}. Without its first brace it carries on after "],", and
    // its last brace closes the whole object. This needs at least one member in rest, which the
    // unconditional "dropped" provides.
    text.append(tail, 1, std::string::npos);  // without its opening brace
    return text;
}

Result<EmailOutbox> decodeOutbox(std::string_view text) {
    try {
        const auto j = nlohmann::json::parse(text);
        // find() on a value that is no object just returns end(), so without this check a text
        // like [] could pass for an outbox with its keys missing.
        if (!j.is_object()) throw std::runtime_error("the outbox is not a JSON object");
        EmailOutbox o;
        if (auto it = j.find("pending"); it != j.end()) o.pending = it->get<std::vector<EmailDigestItem>>();
        if (auto it = j.find("dropped"); it != j.end()) o.dropped = it->get<int64_t>();
        json::getISODate(j, "lastSentAt", o.lastSentAt);
        json::getOptional(j, "lastError", o.lastError);
        if (auto it = j.find("consecutiveFailures"); it != j.end()) o.consecutiveFailures = it->get<int64_t>();
        if (auto it = j.find("lastEmailedByKey"); it != j.end()) {
            // items() also walks arrays, with the index as key, so a list of dates would otherwise
            // load under the keys 0, 1 and so on.
            if (!it->is_object()) throw std::runtime_error("lastEmailedByKey is not an object");
            for (const auto& [key, value] : it->items()) {
                auto date = parseISO8601(value.get<std::string>());
                if (!date) throw std::runtime_error("lastEmailedByKey holds a date that cannot be read");
                o.lastEmailedByKey[key] = *date;
            }
        }
        json::getISODate(j, "retryNotBefore", o.retryNotBefore);
        if (auto it = j.find("failureReported"); it != j.end()) o.failureReported = it->get<bool>();
        if (auto it = j.find("emailedUnresolvedKeys"); it != j.end())
            o.emailedUnresolvedKeys = it->get<std::set<std::string>>();
        if (auto it = j.find("sentSourceIDs"); it != j.end()) o.sentSourceIDs = it->get<std::vector<std::string>>();
        return o;
    } catch (const std::exception& e) {
        return TessaruneError::make(TessaruneErrorCode::internalError,
                                    std::string("The data couldn’t be read because it isn’t in the correct format. (") +
                                        e.what() + ")");
    }
}

}  // namespace tr::notify
