// Linear scaling of coefficients to integers and back.
#include <cmath>

#include "coding/SPIHT.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

void SPIHT::MinMax(std::int32_t num, const double* in, double& min, double& max) {
    if (num < 1 || in == nullptr) {
        min = max = 0.0;
        return;
    }
    min = max = in[0];
    for (std::int32_t i = 1; i < num; ++i) {
        if (in[i] < min) min = in[i];
        if (in[i] > max) max = in[i];
    }
}

void SPIHT::ScalingForward(const double* in, double* out, std::int32_t num, std::uint32_t range, double& min,
                           double& max) {
    MinMax(num, in, min, max);
    if (num < 1 || in == nullptr || out == nullptr) return;
    const double s = static_cast<double>(range) / (2.0 * (max - min));
    const bool defined = std::isfinite(s);  // false when all inputs are equal
    for (std::int32_t i = 0; i < num; ++i) {
        if (!defined) {
            out[i] = 0.0;
            continue;
        }
        const double y = s * ((2.0 * in[i] - min) - max);
        // Nearest integer, halves away from zero; trunc gives what a 32-bit
        // conversion gives wherever that is defined.
        out[i] = y >= 0 ? std::trunc(y + 0.5) : std::trunc(y - 0.5);
    }
}

void SPIHT::ScalingBack(const double* in, double* out, std::int32_t num, double min, double max, std::uint32_t N) {
    if (in == nullptr || out == nullptr) return;
    const double step = N == 0 ? 0.0 : (max - min) / static_cast<double>(N);
    const double mid = (min + max) / 2.0;
    for (std::int32_t i = 0; i < num; ++i) out[i] = step * in[i] + mid;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
