/*
 * Builds the text-session metadata from a probe reply, reading every field through the json
 * reader's required getters except canEdit, which is false when absent.
 */
#include "files/remote_text_metadata.h"

#include "common/json_reader.h"

namespace pelmar {

RemoteTextMetadata RemoteTextMetadata::fromJson(const QJsonObject& reply) {
    RemoteTextMetadata metadata;
    metadata.sessionId = json::requireString(reply, "sessionId");
    metadata.fileId = json::requireString(reply, "fileId");
    metadata.fileVersion = json::requireString(reply, "fileVersion");
    metadata.size = json::requireTruncatedNumber(reply, "size");
    metadata.canEdit = json::optionalBool(reply, "canEdit", false);
    return metadata;
}

}  // namespace pelmar
