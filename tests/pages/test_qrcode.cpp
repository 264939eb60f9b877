#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include <qrencode.h>

#include "app/qrcode.h"
#include "common/encoding.h"

using namespace qv;

namespace {

using Grid = std::vector<std::vector<bool>>;

// The dark modules that the SVG path draws, read back from its "Mx yhNv1h-Nz" runs.
Grid grid_of(const std::string& svg, int size) {
    Grid grid(size, std::vector<bool>(size, false));
    static const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
        const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
        EXPECT_EQ(n, std::stoi((*it)[4]));
        for (int i = 0; i < n; ++i) grid.at(y).at(x + i) = true;
    }
    return grid;
}

// The 7x7 finder pattern: a dark ring, a light ring, a dark 3x3 core.
bool finder_at(const Grid& grid, int left, int top) {
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) {
            const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
            const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
            if (grid[top + y][left + x] != (ring || core)) return false;
        }
    return true;
}

}  // namespace

TEST(QrCode, TheSvgDrawsEveryModuleOfTheCode) {
    const std::string url = "qvl://pay/4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed/1.50000000//Xk~0/";
    const auto svg = app::qr_svg(url);
    ASSERT_TRUE(svg);
    struct Free {
        void operator()(QRcode* c) const { QRcode_free(c); }
    };
    const std::unique_ptr<QRcode, Free> code(
        QRcode_encodeData(static_cast<int>(url.size()), reinterpret_cast<const unsigned char*>(url.data()), 0,
                          QR_ECLEVEL_M));
    const int width = code->width;
    const int size = width + 2 * app::kQrQuietZone;
    EXPECT_NE(svg->find("viewBox=\"0 0 " + std::to_string(size) + " " + std::to_string(size) + "\""),
              std::string::npos);

    const Grid grid = grid_of(*svg, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int cx = x - app::kQrQuietZone, cy = y - app::kQrQuietZone;
            const bool inside = cx >= 0 && cy >= 0 && cx < width && cy < width;
            const bool dark = inside && (code->data[cy * width + cx] & 1) != 0;
            ASSERT_EQ(grid[y][x], dark) << x << "," << y;
        }
    // readers find the code by its three finder patterns, inside the quiet zone
    const int q = app::kQrQuietZone;
    EXPECT_TRUE(finder_at(grid, q, q));
    EXPECT_TRUE(finder_at(grid, q + width - 7, q));
    EXPECT_TRUE(finder_at(grid, q, q + width - 7));
}

TEST(QrCode, DataUrlsAndTextsTooLong) {
    const std::string url = app::qr_svg_data_url("qvl://pay/a/1/");
    ASSERT_TRUE(url.starts_with("data:image/svg+xml;base64,"));
    const Bytes svg = base64_decode(url.substr(26));
    EXPECT_EQ(std::string(svg.begin(), svg.end()), *app::qr_svg("qvl://pay/a/1/"));

    // a version-40 code at level M holds 2331 bytes
    EXPECT_TRUE(app::qr_svg(std::string(2331, 'x')));
    EXPECT_FALSE(app::qr_svg(std::string(2332, 'x')));
    EXPECT_EQ(app::qr_svg_data_url(std::string(4000, 'x')), "");
}
