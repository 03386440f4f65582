// The "lower" quantile by a full sort of the values that are not NaN.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "reference.hpp"

namespace orvandel::reference {

double quantile_lower(std::vector<float> values, double q) {
    std::erase_if(values, [](float v) { return std::isnan(v); });
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const double index = std::floor(static_cast<double>(values.size() - 1) * q);
    return values[static_cast<std::size_t>(index)];
}

}  // namespace orvandel::reference
