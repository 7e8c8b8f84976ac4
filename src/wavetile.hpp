#pragma once
// Everything a host needs to use the wavetile codec: the codec class and its
// parameter block, what a lossy tile is judged by, the host-side types, the
// message handler, the localisation service and the reader of record
// headers. These are the headers the library installs.
#include "codec/TileMeasure.hpp"
#include "codec/WaveletCompressor.hpp"
#include "codec/WaveletCompressorParams.hpp"
#include "platform/BaseCodec.hpp"
#include "platform/Dimension2D.hpp"
#include "platform/LocalizationManager.hpp"
#include "platform/MessageBox.hpp"
#include "platform/ObjectsEnum.hpp"
#include "store/MessageTexts.hpp"
#include "store/RecordHeader.hpp"
