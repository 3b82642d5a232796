#pragma once
// Query texts and digests: a normalised text of an operation in which every
// value is replaced by '?' and only the structure remains; the 64-bit query
// id of a digest; and the full JSON text of a raw query document.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bson/bson.h"

namespace qv::mongo {

// Sort levels (digest-sort) and strip levels (digest-strip).
enum DigestSortType : uint8_t { SortNone = 0, SortPolite = 1, SortAggressive = 2, SortEverything = 3 };
enum DigestStripType : uint8_t { StripNone = 0, StripPolite = 1, StripAggressive = 2 };

// What a query text sorts and strips (digest-sort, digest-strip).
struct DigestLevels {
  uint8_t sort = SortAggressive;
  uint8_t strip = StripAggressive;
};

struct Tag {
  std::string Name, Value;
};

// Normalises a field, collection or command name (lower case, hex runs and
// anything after an unexpected byte replaced by '?').
std::string digestString(std::string_view s);
// The same, appended to out.
void appendDigestString(std::string& out, std::string_view s);
size_t skipHex(std::string_view b);

// The first 8 bytes of the MD5 digest of s, big-endian.
uint64_t IDFromString(std::string_view s);

// The document at the start of bytes, and its length (0 when it does not decode).
std::pair<bson::D, size_t> getBSON(std::span<const uint8_t> bytes, bool* ok);
// "[name,name]" of the top-level field names, and the document length;
// "corrupt doc", 0 when it does not decode.
std::pair<std::string, size_t> getDocument(std::span<const uint8_t> bytes, bool sortIt);

struct QueryText {
  std::string text, collection, command, args;
  size_t length = 0;  // 0: the document did not decode
  // IDFromString(text), for a command's text kept by shape (0: not known).
  uint64_t textId = 0;
  // Which text kept by shape this is: a number the thread never gives
  // again (0: not kept), so that callers can note what they found for it.
  uint64_t shapeSerial = 0;
};
QueryText getQuery(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels = {});
// The same into an existing QueryText (its strings keep their capacity).
void getQuery(std::span<const uint8_t> bytes, bool itsAfind, QueryText* q,
              DigestLevels levels = {});
// The same without copying: `parts` stays valid until this thread's next
// call; `length` is the document's (0: it did not decode; parts->length is
// not meaningful). Texts are kept by the shape of their document, so the
// queries of one family are parsed once.
struct QueryTextView {
  const QueryText* parts;
  size_t length;
};
QueryTextView getQueryView(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels);
// The same for a document already checked.
QueryTextView getQueryView(const bson::DocView& doc, bool itsAfind, DigestLevels levels);
// Checks the document at the start of bytes and finds its text in the same
// walk: false when it does not check (*doc and *view are then untouched).
// With a name to find, *hasFound tells whether the document has a
// top-level element of that name, and *found is the first one.
bool checkQueryView(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels,
                    bson::DocView* doc, QueryTextView* view, std::string_view find = {},
                    bson::RawElem* found = nullptr, bool* hasFound = nullptr);
// Writes the query text of a checked document (bson::Check) to out; returns
// collection, command, args. Reads the document in place.
void parseBSON(std::span<const uint8_t> doc, std::string& out, bool itsAfind, QueryText* parts,
               DigestLevels levels = {});
bool parseBSONrec(std::span<const uint8_t> doc, std::string& out, bool sortAllTheThings,
                  bool recurse);

// The full text of a raw query document as compact JSON with sorted keys;
// "" when it does not decode or holds a value JSON cannot carry.
std::string FullText(std::span<const uint8_t> raw);

}  // namespace qv::mongo
