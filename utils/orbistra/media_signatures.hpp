// Audio and video formats whose first bytes carry no fixed pattern: their
// structure has to be read to recognise them.
#pragma once

#include <span>

namespace dravik::orbistra {

// An ISO media file whose file type box names an "mp4" brand.
bool matchesMp4Signature(std::span<const unsigned char> header);

// An EBML document whose doc type, near its start, is "webm".
bool matchesWebmSignature(std::span<const unsigned char> header);

// MPEG audio Layer III without a leading tag: a frame header at the start and
// another one where that frame ends.
bool matchesMp3WithoutId3Signature(std::span<const unsigned char> header);

}  // namespace dravik::orbistra
