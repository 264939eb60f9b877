#pragma once
// QR codes of payment URLs, drawn on the server as SVG pictures: the pages' Content
// Security Policy lets them show a data: image but runs no script of another origin.
#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

// Modules of white border around the code that readers need to find it.
inline constexpr int kQrQuietZone = 4;

// The QR code of `text` (byte mode, error correction level M) as an SVG document: one
// unit per module, dark modules as one black path on a white square. nullopt when the
// text is too long for any QR code.
std::optional<std::string> qr_svg(std::string_view text);

// The same picture as a data: URL for an <img> element; "" when there is none.
std::string qr_svg_data_url(std::string_view text);

}  // namespace qv::app
