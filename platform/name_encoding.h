// Object names (any bytes) as file names of the user's folder.
#ifndef RAVELIN_PLATFORM_NAME_ENCODING_H
#define RAVELIN_PLATFORM_NAME_ENCODING_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ravelin::platform {

// Longest encoded file name.
inline constexpr std::size_t kMaxEncodedName = 255;

// Maps a name (any bytes) to its file name: ASCII letters, digits, '_', '-'
// and '.' (except as the first byte) stand for themselves, every other byte
// becomes "%XX".  The mapping is injective, never yields "." or "..", never a
// '/', and never a leading '.' (reserved for the store's own files).  Fails
// for an empty name and for a result longer than kMaxEncodedName.
bool EncodeName(std::string_view name, std::string* out);
// The length of what EncodeName makes of `name`, without its bound: how
// long a name is in the folder, also when it is too long for it.
std::size_t EncodedLength(std::string_view name);
// The inverse, for listing; false for anything EncodeName cannot produce.
bool DecodeName(std::string_view encoded, std::string* out);

}  // namespace ravelin::platform

#endif
