/*
 * Serialises a permission answer as one flat object, where the flag would replace a snapshot
 * member of the same name.
 */
#include "RecorderMacCore/Permissions/PermissionRequestResult.hpp"

namespace wexi {

JSONValue PermissionRequestResult::jsonValue() const {
    JSONValue::Object members = *permissions.jsonValue().object();
    members.insert_or_assign("restartRequired", JSONValue(restartRequired));
    return JSONValue(std::move(members));
}

} // namespace wexi
