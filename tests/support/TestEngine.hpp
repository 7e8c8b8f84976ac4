/*
 * Re-exposes inherited compressor operations and work buffers as public, so a test can run a
 * single save, read, error or no-value step and then inspect what it left in the buffers. The
 * class adds no state and overrides nothing, so results come from the engine itself. Configure is
 * a shorthand that forwards tile settings to SetCompressionParams.
 */
#pragma once
// The engine with its protected operations and buffers opened up for tests.
#include "pipelines/WaveletCompressor2D.hpp"

namespace wavetile::testing {

class TestEngine : public Velmora::Pontix::WaveletCompressorCore::WaveletCompressor2D {
public:
    using WaveletCompressor2D::AllNodeIsNoValue;
    using WaveletCompressor2D::CalcMeanRelativeError;
    using WaveletCompressor2D::CalcUniformError;
    using WaveletCompressor2D::CalcValidNodeError;
    using WaveletCompressor2D::CleanNoValue;
    using WaveletCompressor2D::FillAlignedGrid;
    using WaveletCompressor2D::ReadTile_AllNodeIsNoValue;
    using WaveletCompressor2D::ReadTile_LossLess;
    using WaveletCompressor2D::ReadTile_NonCompression;
    using WaveletCompressor2D::RestoreNoValue;
    using WaveletCompressor2D::SaveTile_AllNodeIsNoValue;
    using WaveletCompressor2D::SaveTile_LossLess;
    using WaveletCompressor2D::SaveTile_NonCompression;

    using WaveletCompressor2D::ptrGrid;
    using WaveletCompressor2D::ptrLine;
    using WaveletCompressor2D::ptrNoValueIndex;
    using WaveletCompressor2D::ptrOrigGrid;
    using WaveletCompressor2D::ptrPackSource;
    using WaveletCompressor2D::ptrRow;
    using WaveletCompressor2D::ptrRowInfo;
    using WaveletCompressor2D::ptrStream;
    using WaveletCompressor2D::ptrTile;
    using WaveletCompressor2D::ptrTmp1;
    using WaveletCompressor2D::ptrTmp2;

    // Settings for a tile of rows x cols of the given layer, as a host sets them.
    void Configure(std::uint32_t rows, std::uint32_t cols, float noValue,
                   VLSystem::ObjectsEnum layer = VLSystem::ObjectsEnum::Attribute, std::uint8_t mode = 0,
                   double relErr = 0.01) {
        // The setter expects mode first and relErr ahead of layer, unlike the parameter list
        // above, where layer, mode and relErr come last so that they can have defaults.
        SetCompressionParams(mode, rows, cols, noValue, relErr, layer);
    }
};

}  // namespace wavetile::testing
