#pragma once
// Failures of the store library: one line naming the file, the layer or the
// tile and the reason, with a kind that tells a client what to make of it.
// How a failure is reported is the client's business (an exit status, an
// exception class, a CPLError number), and so are the words for the parts of
// its request a message speaks of: a message holds them as mentions, which
// what() words in the library's own terms and Message() in the client's.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wavetile::wts {

enum class ErrorKind {
    BadRequest,  // wrong whatever the data: settings that exclude each other, a window outside the raster
    Unmet,       // the raster or store cannot give what was asked: a band, bands of the type a layer
                 // type needs, a layer of that name, a single layer to take
    BadData,     // not a store or raster, or a layer entry or tile record that is damaged or missing
    Failed,      // the run failed: a file, the disk, SQLite, GDAL, the codec, memory, or the client stopped it
};

// The parts of a client's request that messages speak of.
enum class Mention {
    LayerType,           // the layer type asked for (the mention's value), e.g. "layer type gray"
    HowToNameBands,      // after a refusal of the bands a layer would take: how to name them (the value:
                         // an example list, "3,2,1"; the library says nothing)
    HowToNameLayer,      // after "name one": how to name one of several layers (the library says nothing)
    HowToReplace,        // after "exists already": how to let a write replace the layer (nothing)
    HowToAcceptFloat32,  // after a loss-less refusal of a value 32-bit floats change: how to accept it (nothing)
};

// How a client words a mention with its value.
using Wording = std::function<std::string(Mention mention, const std::string& value)>;
// The library's own words for a mention, the ones what() uses.
std::string LibraryWording(Mention mention, const std::string& value);

class Error : public std::runtime_error {
public:
    // A piece of a message: text, or a mention of the request with its value.
    struct Piece {
        std::string text;  // the text, or the value of the mention
        std::optional<Mention> mention;
    };

    // `subject` is the file (or "store: layer") the message is about; empty for none.
    Error(const std::string& subject, const std::string& reason, ErrorKind kind = ErrorKind::Failed);
    Error(const std::string& subject, std::vector<Piece> reason, ErrorKind kind);

    ErrorKind kind() const { return kind_; }
    // The message with the mentions in the client's words.
    std::string Message(const Wording& wording) const;
    // The same failure about `subject`, e.g. the file a tile's failure belongs to.
    Error About(const std::string& subject) const;
    // The same failure with `note` at the end (what became of the store).
    Error Noting(const std::string& note) const;

private:
    Error(std::vector<Piece> pieces, ErrorKind kind);

    std::vector<Piece> pieces_;  // the subject and ": " first, when there is one
    ErrorKind kind_;
};

// The pieces of a message.
inline Error::Piece Text(std::string text) { return {std::move(text), std::nullopt}; }
inline Error::Piece Mentioning(Mention mention, std::string value = {}) { return {std::move(value), mention}; }

// "layer 'NAME'" and "tile (row R, column C)" as every message writes them.
std::string LayerLabel(const std::string& name);
std::string TileLabel(int row, int column);

}  // namespace wavetile::wts
