#include "Error.hpp"

#include <utility>

namespace wavetile::wts {

namespace {

std::vector<Error::Piece> WithSubject(const std::string& subject, std::vector<Error::Piece> reason) {
    if (subject.empty()) return reason;
    reason.insert(reason.begin(), Text(subject + ": "));
    return reason;
}

std::string Render(const std::vector<Error::Piece>& pieces, const Wording& wording) {
    std::string out;
    // A mention's text is its value: Band with "2" becomes "band 2" in the library's words.
    for (const Error::Piece& p : pieces) out += p.mention ? wording(*p.mention, p.text) : p.text;
    return out;
}

}  // namespace

std::string LibraryWording(Mention mention, const std::string& value) {
    switch (mention) {
        case Mention::LayerType:
            return "layer type " + value;
        case Mention::HowToNameBands:
        case Mention::HowToNameLayer:
        case Mention::HowToReplace:
        case Mention::HowToAcceptFloat32:
            return "";
    }
    return value;
}

Error::Error(const std::string& subject, const std::string& reason, ErrorKind kind)
    : Error(WithSubject(subject, {Text(reason)}), kind) {}

Error::Error(const std::string& subject, std::vector<Piece> reason, ErrorKind kind)
    : Error(WithSubject(subject, std::move(reason)), kind) {}

Error::Error(std::vector<Piece> pieces, ErrorKind kind)
    : std::runtime_error(Render(pieces, LibraryWording)), pieces_(std::move(pieces)), kind_(kind) {}

std::string Error::Message(const Wording& wording) const { return Render(pieces_, wording); }

// Subjects nest from the outside in: a failure "layer 'a': damaged" about "x" reads "x: layer 'a':
// damaged".
Error Error::About(const std::string& subject) const { return Error(WithSubject(subject, pieces_), kind_); }

Error Error::Noting(const std::string& note) const {
    std::vector<Piece> pieces = pieces_;
    pieces.push_back(Text(note));
    return Error(std::move(pieces), kind_);
}

std::string LayerLabel(const std::string& name) { return "layer '" + name + "'"; }

std::string TileLabel(int row, int column) {
    return "tile (row " + std::to_string(row) + ", column " + std::to_string(column) + ")";
}

}  // namespace wavetile::wts
