#pragma once
// Summaries of the commands for people (aligned text) and for programs
// (one JSON document), written to standard output.
#include <cstdio>
#include <string>

#include "Commands.hpp"

namespace wavetile::cli {

std::string EncodeText(const EncodeSummary& s, bool verbose);
std::string EncodeJson(const EncodeSummary& s);
std::string DecodeText(const DecodeSummary& s);
std::string DecodeJson(const DecodeSummary& s);
std::string InfoText(const StoreInfo& s, bool verbose);
std::string InfoJson(const StoreInfo& s);
std::string CompareText(const CompareResult& r, const std::string& png);
std::string CompareJson(const CompareResult& r, const std::string& png);

// "12.3 kB", "4.56 MB".
std::string Bytes(std::int64_t n);

}  // namespace wavetile::cli
