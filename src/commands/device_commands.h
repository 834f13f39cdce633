// Helpers of the device commands shared with the long commands.
#pragma once

#include <vector>

#include "device/model/types.h"

namespace kv {

// The files a preview counts: more than 0 bytes and a known media kind, in
// list order.
std::vector<const RemoteAsset*> preview_countable_assets(const std::vector<RemoteAsset>& assets);

}  // namespace kv
