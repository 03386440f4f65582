// The Gaussian of a standard deviation and its separable blur, written from
// their definitions: the weights in double, rounded once each, and the blur
// as two plain convolutions.

#include <cmath>
#include <cstddef>
#include <vector>

#include "reference.hpp"

namespace orvandel::reference {

std::vector<float> gaussian_weights(double sigma) {
    const int r = static_cast<int>(std::floor(4.0 * sigma + 0.5));
    std::vector<double> e;
    for (int k = -r; k <= r; ++k) e.push_back(std::exp(-(double(k) * k) / (2.0 * sigma * sigma)));
    double sum = 0.0;
    for (int k = -r; k <= r; ++k) sum = sum + e[static_cast<std::size_t>(k + r)];
    std::vector<float> w;
    for (const double v : e) w.push_back(static_cast<float>(v / sum));
    return w;
}

image_t blur_sigma(const image_t& image, double sigma) {
    const std::vector<float> w = gaussian_weights(sigma);
    const int taps = static_cast<int>(w.size());
    image_t row(1, taps), column(taps, 1);
    for (int k = 0; k < taps; ++k) {
        row(0, k) = w[static_cast<std::size_t>(k)];
        column(k, 0) = w[static_cast<std::size_t>(k)];
    }
    return conv(conv(image, row), column);
}

}  // namespace orvandel::reference
