#pragma once

// What the overlap decisions of a texture-cache lookup rest on: the reuse
// test of a cached image for a request, and the trace of each decision to
// standard output (ZOV_IMAGE_OVERLAP_LOG=1; ZOV_IMAGE_OVERLAP_WIDTH keeps
// only requests or candidates of one width, else the first 512 decisions and
// every 1024th after). For the cache's own sources and their tests.

#include <string_view>

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// Why the cached image cannot serve the request; empty when it can, with the
// level and layer of the cached image at which the request starts.
std::string_view ReuseRejection(const ImageInfo& requested, const ImageInfo& cached,
                                TextureCache::BindingType binding, bool exact, int& mip,
                                int& slice);

// One decision about candidate id (its image may be null) for the request.
void TraceOverlap(const ImageInfo& request, TextureCache::BindingType binding, ImageId id,
                  const Image* candidate, std::string_view action, std::string_view reason,
                  int mip, int slice);

} // namespace VideoCore
