#pragma once

#include "RecorderProtocol/MarkupOperation.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wexi {

// One "recording.markup.apply" command as the capture receives it, every field copied unchanged
// from the command.
struct MarkupBatch {
    std::string batchId;
    std::int64_t baseRevision = 0;
    std::int64_t nextRevision = 0;
    std::vector<MarkupOperation> operations;

    friend bool operator==(const MarkupBatch&, const MarkupBatch&) = default;
};

} // namespace wexi
