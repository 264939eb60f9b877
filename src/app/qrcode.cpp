#include "app/qrcode.h"

#include <memory>

#include <qrencode.h>

#include "common/encoding.h"

namespace qv::app {

namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// One path segment per horizontal run of dark modules keeps the picture small.
std::string dark_runs(const QRcode& code) {
    std::string path;
    const int width = code.width;
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code.data + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width;) {
            if ((row[x] & 1) == 0) {
                ++x;
                continue;
            }
            const int run_start = x;
            while (x < width && (row[x] & 1) != 0) ++x;
            path += "M" + std::to_string(run_start + kQrQuietZone) + " " + std::to_string(y + kQrQuietZone) + "h" +
                    std::to_string(x - run_start) + "v1h-" + std::to_string(x - run_start) + "z";
        }
    }
    return path;
}

}  // namespace

std::optional<std::string> qr_svg(std::string_view text) {
    // version 0: the smallest version that holds the text
    const std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                                  reinterpret_cast<const unsigned char*>(text.data()),
                                                                  0, QR_ECLEVEL_M));
    if (!code) return std::nullopt;
    const std::string size = std::to_string(code->width + 2 * kQrQuietZone);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
           "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + dark_runs(*code) + "\"/></svg>";
}

std::string qr_svg_data_url(std::string_view text) {
    const auto svg = qr_svg(text);
    if (!svg) return "";
    return "data:image/svg+xml;base64," + base64_encode(as_bytes(*svg));
}

}  // namespace qv::app
