#include "Error.hpp"

namespace wavetile::wts {

std::string LayerLabel(const std::string& name) { return "layer '" + name + "'"; }

std::string TileLabel(int row, int column) {
    return "tile (row " + std::to_string(row) + ", column " + std::to_string(column) + ")";
}

}  // namespace wavetile::wts
