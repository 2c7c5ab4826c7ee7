#include "Odbc/Column.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "Odbc/CType.h"
#include "Odbc/DriverProfile.h"
#include "Odbc/Values.h"
#include "Odbc/WideText.h"

namespace Vorna::Base::Database::Odbc {

namespace {

void MarkNull(const ColumnRef& ref) {
  if (ref.null != nullptr) {
    *ref.null = true;
  }
}

// The first read goes into a stack buffer of this many units, so that short texts cost one
// driver call and no allocation.
constexpr std::size_t kFirstUnits = 256;

// A length the driver reports is believed up to this many bytes; beyond it, what a read offers
// grows with what has arrived (at most doubling the text). The room offered is never filled
// before the driver writes it, so a length the driver claims but does not deliver costs address
// space up to this bound, and memory only for what arrives.
constexpr std::size_t kTrustedBytes = std::size_t{64} << 20;

// The first piece offered when the driver does not tell the length (SQL_NO_TOTAL), in units.
constexpr std::size_t kUntoldUnits = 4096;

// The most units offered to one read.
constexpr std::size_t kMaxPieceUnits = std::size_t{1} << 26;

constexpr std::size_t kNoTotal = SIZE_MAX;

// The pieces of a long value, joined as the driver writes them. Unlike a string's, the room is
// not zero-filled before the driver writes into it: few large reads then cost what the driver's
// copy costs.
template <typename Unit>
class PieceBuffer {
 public:
  PieceBuffer() = default;
  ~PieceBuffer() { Release(); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  Unit* data() { return units_; }
  std::size_t size() const { return size_; }
  // Makes room for at least `capacity` units; the first size() stay.
  void Reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
      return;
    }
    capacity = std::max(capacity, 2 * capacity_);
    Unit* grown = std::allocator<Unit>().allocate(capacity);
    if (size_ != 0) {
      std::char_traits<Unit>::copy(grown, units_, size_);
    }
    Release();
    units_ = grown;
    capacity_ = capacity;
  }
  // Within the room made by Reserve.
  void Resize(std::size_t size) { size_ = size; }
  void Assign(const Unit* units, std::size_t count) {
    Reserve(count);
    std::char_traits<Unit>::copy(units_, units, count);
    size_ = count;
  }

 private:
  void Release() {
    if (units_ != nullptr) {
      std::allocator<Unit>().deallocate(units_, capacity_);
    }
  }

  Unit* units_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// True when a successful read into `capacity` units left part of the value with the driver.
template <typename Unit>
bool Truncated(SQLRETURN rc, SQLLEN indicator, std::size_t capacity) {
  return rc == SQL_SUCCESS_WITH_INFO &&
         (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(capacity * sizeof(Unit)));
}

template <typename Unit>
std::size_t Units(SQLLEN bytes) {
  return static_cast<std::size_t>(bytes) / sizeof(Unit);
}

// A piece cut by the driver is measured up to its terminator: a driver may end a piece short of
// the buffer rather than split a character.
template <typename Unit>
std::size_t LengthToTerminator(const Unit* units, std::size_t limit) {
  const Unit* terminator = std::char_traits<Unit>::find(units, limit, Unit{0});
  return terminator == nullptr ? limit : static_cast<std::size_t>(terminator - units);
}

// Reads the pieces that the driver still holds of a value and appends them to `text`, which
// holds what arrived so far. `reported` is the indicator of the previous read: the bytes the
// driver held before that read's piece, or SQL_NO_TOTAL; `arrived` says whether that read
// delivered a piece at all, `shortPiece` whether its piece ended before the buffer did.
//
// The last piece, which the driver answers with SQL_SUCCESS and its exact length, is taken at
// that length without a scan: the text is cut at its first NUL once, when it is handed over
// (Take), which also ends it where a driver wrote less than it said.
//
// False when a read fails, and for a driver that would never end the value: one whose piece
// adds nothing although it reports more, or whose text passes the first total it reported by
// more than a piece.
template <typename Unit>
bool ReadRest(const ColumnRef& ref, SQLSMALLINT cType, SQLLEN reported, bool arrived,
              bool shortPiece, PieceBuffer<Unit>& text) {
  std::size_t total = reported >= 0 ? Units<Unit>(reported) : kNoTotal;
  std::size_t pieceStart = 0;  // where the previous read's piece begins in `text`
  for (;;) {
    const std::size_t done = text.size();
    const std::size_t delivered = done - pieceStart;
    std::size_t wanted;
    if (reported == SQL_NO_TOTAL) {
      wanted = std::max(done, kUntoldUnits);
    } else {
      const std::size_t held = Units<Unit>(reported);
      wanted = std::min(held > delivered ? held - delivered : 0,
                        std::max(done, kTrustedBytes / sizeof(Unit)));
    }
    const std::size_t capacity = std::min(wanted, kMaxPieceUnits) + 1;  // and a terminator
    text.Reserve(done + capacity);
    Unit* piece = text.data() + done;
    piece[0] = Unit{0};  // a driver that answers without writing leaves an empty piece
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, cType, piece,
                                    static_cast<SQLLEN>(capacity * sizeof(Unit)), &indicator);
    if (rc == SQL_NO_DATA) {  // the previous piece ended exactly with the value
      return arrived;
    }
    if (!Succeeded(rc)) {
      return false;
    }
    if (shortPiece && indicator >= 0 && reported > indicator &&
        Units<Unit>(reported - indicator) > delivered) {
      // The previous piece held more than up to its terminator: a NUL inside the value, where
      // the text ends.
      return true;
    }
    if (rc == SQL_SUCCESS && indicator >= 0 && Units<Unit>(indicator) < capacity) {
      text.Resize(done + Units<Unit>(indicator));
      return true;
    }
    const std::size_t length = LengthToTerminator(piece, capacity - 1);
    text.Resize(done + length);
    // A warning with nothing delivered, while the driver still reports data, is no progress
    // even where the buffer had room for all it reported.
    const bool stalled = length == 0 && rc == SQL_SUCCESS_WITH_INFO && indicator != 0;
    if (!stalled && !Truncated<Unit>(rc, indicator, capacity)) {
      return true;
    }
    const bool beyondTotal =
        total != kNoTotal && text.size() > total && text.size() - total > capacity - 1;
    if (stalled || beyondTotal) {
      return false;
    }
    if (total == kNoTotal && indicator >= 0) {
      total = done + Units<Unit>(indicator);
    }
    arrived = true;
    shortPiece = length < capacity - 1;
    pieceStart = done;
    reported = indicator;
  }
}

void Assign(const char* units, std::size_t count, std::string& value) {
  value.assign(units, count);
}

void Assign(const char16_t* units, std::size_t count, std::wstring& value) {
  FromUtf16(units, count, value);
}

// The room, in units, that the first read of a column offers after a value of `units` that was
// long: that length and an eighth more, so that values that vary a little still take one call,
// up to the length believed of a driver; and a terminator.
template <typename Unit>
std::size_t RoomAfter(std::size_t units) {
  return std::min(units + units / 8, kTrustedBytes / sizeof(Unit)) + 1;
}

// The room of the first read of a column whose last value was long; 0 where the usual first
// read of kFirstUnits serves.
template <typename Unit>
std::size_t LearnedRoom(const ColumnRef& ref) {
  if (ref.lengths == nullptr) {
    return 0;
  }
  const std::size_t units = ref.lengths->Of(ref.column) / sizeof(Unit);
  return units < kFirstUnits ? 0 : RoomAfter<Unit>(units);
}

// Keeps the length of a value that did not fit a first read of kFirstUnits, and forgets it (and
// the column's kept buffer) for one that did: a short value goes back to the usual first read.
template <typename Unit>
void LearnLength(const ColumnRef& ref, std::size_t units, bool fitsFirstRead) {
  if (ref.lengths != nullptr) {
    ref.lengths->Learn(ref.column, fitsFirstRead ? 0 : units * sizeof(Unit));
  }
}

// Whether the driver's told length of a narrow text may pass a NUL, which then ends the text.
bool MayPassNul(const ColumnRef& ref) {
  // Only a driver the connection already knows: asking its name here would add a call to reads
  // that never made one.
  const Connection* connection = ref.lengths != nullptr ? ref.lengths->connection() : nullptr;
  return connection == nullptr || !connection->DriverKnown() ||
         !ReadProfileOf(connection->GetDriver()).narrowLengthEndsAtNul;
}

// The units the column's kept buffer offers a read without filling any: all it holds, which is
// at least the column's last length (`learned`) wherever it held the value before that one, as
// in a run of values of one length. One that holds less but has the capacity is grown to that
// length (filling only what it lacks); 0 where there is no such buffer. The learned room's
// eighth more is not offered: growing a string fills it, and a value longer than what the
// buffer offers is read on as any value longer than its room.
template <typename Buffer>
std::size_t KeptUnits(Buffer* kept, std::size_t learned) {
  if (kept == nullptr) {
    return 0;
  }
  if (kept->size() < learned) {
    if (kept->capacity() < learned) {
      return 0;
    }
    kept->resize(learned);
  }
  return kept->size();
}

// Hands `count` units at `data` to the target through the column's kept buffer: the target's
// former storage becomes the buffer, the next long value of the column is read into it. The
// buffer gets room for that value first (RoomAfter, `room` units), so that it serves it when it
// comes back. Without a kept buffer (a short value, no lengths) the target takes a copy.
template <typename Buffer, typename Unit>
void HandOver(Buffer* kept, const Unit* data, std::size_t count, std::size_t room, Buffer& value) {
  if (kept == nullptr) {
    value.assign(data, data + count);
    return;
  }
  kept->clear();  // no copy of what it held when it grows
  kept->reserve(room);
  kept->assign(data, data + count);
  value.swap(*kept);
}

// Hands a whole long value to the target, up to its first NUL, and learns its length.
void Take(const ColumnRef& ref, PieceBuffer<char>& text, std::string& value) {
  const std::size_t length =
      MayPassNul(ref) ? LengthToTerminator(text.data(), text.size()) : text.size();
  LearnLength<char>(ref, text.size(), text.size() < kFirstUnits);
  std::string* kept = ref.lengths != nullptr ? ref.lengths->Text(ref.column) : nullptr;
  HandOver(kept, text.data(), length, RoomAfter<char>(text.size()) - 1, value);
}

// The conversion writes the target anyway, once the whole value has arrived.
void Take(const ColumnRef& ref, PieceBuffer<char16_t>& text, std::wstring& value) {
  FromUtf16UpToNul(text.data(), text.size(), value);
  LearnLength<char16_t>(ref, text.size(), text.size() < kFirstUnits);
}

// The end of a long value's read, once its first piece is in `text`: the rest, the hand-over,
// and the length that the column's next read starts from.
template <typename Unit, typename Target>
bool FinishLongText(const ColumnRef& ref, SQLLEN indicator, bool arrived, bool shortPiece,
                    PieceBuffer<Unit>& text, Target& value) {
  if (!ReadRest(ref, CType<Target>::kValue, indicator, arrived, shortPiece, text)) {
    return false;
  }
  Take(ref, text, value);
  return true;
}

// A narrow text of a column whose last value was long, read into the column's kept buffer,
// which offers `room` units with its terminator. A whole value is taken at the length the driver
// told and handed over by a swap; one longer than the room goes on in pieces of the library's own.
bool ReadTextIntoKept(const ColumnRef& ref, std::size_t room, std::string& kept,
                      std::string& value) {
  char* piece = kept.data();
  piece[0] = '\0';
  SQLLEN indicator = 0;
  const SQLRETURN rc =
      SQLGetData(ref.stmt, ref.column, SQL_C_CHAR, piece, static_cast<SQLLEN>(room), &indicator);
  PieceBuffer<char> text;
  if (!Succeeded(rc)) {
    // As for the first read of ReadText.
    return indicator > 0 && FinishLongText(ref, indicator, false, false, text, value);
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    MarkNull(ref);
    LearnLength<char>(ref, 0, true);
    return true;
  }
  const bool told = rc == SQL_SUCCESS && indicator >= 0 && Units<char>(indicator) < room;
  const std::size_t length = told ? Units<char>(indicator) : LengthToTerminator(piece, room - 1);
  if (Truncated<char>(rc, indicator, room)) {
    text.Assign(piece, length);
    return FinishLongText(ref, indicator, true, length < room - 1, text, value);
  }
  const std::size_t cut = told && MayPassNul(ref) ? LengthToTerminator(piece, length) : length;
  if (length < kFirstUnits) {
    value.assign(piece, cut);
  } else {
    kept.resize(cut);
    value.swap(kept);
  }
  LearnLength<char>(ref, length, length < kFirstUnits);
  return true;
}

// A column whose last value was long is read straight into `room` units, in one call where the
// value fits: a narrow text into the column's kept buffer where it holds the last value's length
// (with the room it has), any other into room of the library's own. A whole value is taken at the
// length the driver told, as the last piece of ReadRest is, and cut at its first NUL when it is
// handed over.
template <typename Unit, typename Target>
bool ReadTextIntoRoom(const ColumnRef& ref, std::size_t room, Target& value) {
  if constexpr (std::is_same_v<Target, std::string>) {
    std::string* kept = ref.lengths->Text(ref.column);
    if (const std::size_t units = KeptUnits(kept, ref.lengths->Of(ref.column)); units != 0) {
      return ReadTextIntoKept(ref, units + 1, *kept, value);
    }
  }
  PieceBuffer<Unit> text;
  text.Reserve(room);
  Unit* piece = text.data();
  piece[0] = Unit{0};
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, CType<Target>::kValue, piece,
                                  static_cast<SQLLEN>(room * sizeof(Unit)), &indicator);
  if (!Succeeded(rc)) {
    // As for the first read of ReadText.
    return indicator > 0 && FinishLongText(ref, indicator, false, false, text, value);
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    MarkNull(ref);
    LearnLength<Unit>(ref, 0, true);
    return true;
  }
  const bool told = rc == SQL_SUCCESS && indicator >= 0 && Units<Unit>(indicator) < room;
  const std::size_t length = told ? Units<Unit>(indicator) : LengthToTerminator(piece, room - 1);
  text.Resize(length);
  if (Truncated<Unit>(rc, indicator, room)) {
    return FinishLongText(ref, indicator, true, length < room - 1, text, value);
  }
  Take(ref, text, value);
  return true;
}

template <typename Unit, typename Target>
bool ReadText(const ColumnRef& ref, Target& value) {
  if (const std::size_t room = LearnedRoom<Unit>(ref); room != 0) {
    return ReadTextIntoRoom<Unit>(ref, room, value);
  }
  constexpr SQLSMALLINT kCType = CType<Target>::kValue;
  Unit first[kFirstUnits];
  first[0] = Unit{0};
  SQLLEN indicator = 0;
  const SQLRETURN rc = SQLGetData(ref.stmt, ref.column, kCType, first, sizeof first, &indicator);
  // The common case first, before any room for a long value is made: a value the first read
  // took whole.
  if (rc == SQL_SUCCESS && indicator != SQL_NULL_DATA) {
    Assign(first, LengthToTerminator(first, kFirstUnits - 1), value);
    return true;
  }
  PieceBuffer<Unit> text;
  bool arrived = false;
  bool shortPiece = false;
  if (!Succeeded(rc)) {
    // Some drivers refuse a buffer too small for the value but report its length. The value is
    // then read like the rest of a long one, which trusts that length only so far.
    if (indicator <= 0) {
      return false;
    }
  } else if (indicator == SQL_NULL_DATA) {
    value.clear();
    MarkNull(ref);
    return true;
  } else {
    const std::size_t length = LengthToTerminator(first, kFirstUnits - 1);
    if (!Truncated<Unit>(rc, indicator, kFirstUnits)) {
      Assign(first, length, value);
      return true;
    }
    // A long value: the driver keeps the rest for further reads. The pieces are joined before
    // converting, since a piece can end inside a character.
    text.Assign(first, length);
    arrived = true;
    shortPiece = length < kFirstUnits - 1;
  }
  return FinishLongText(ref, indicator, arrived, shortPiece, text, value);
}

// Binary data has no terminator: a piece fills the buffer while more remains, and the last one
// is as long as the indicator says. The guards are those of ReadRest: a reported length is
// believed only so far, a read that leaves as much remaining as the one before is no progress,
// and a value that passes the first total reported by more than a piece is never ended. A
// warning whose length just fills the buffer is read on: the next read ends the value (SQL_NO_DATA)
// or shows whether the driver moved. A column whose last value was long is read first into
// learned room, as texts are: into the column's kept buffer where it holds the last value's
// length (with the room it has), a value that fits handed over by a swap.
bool ReadBinary(const ColumnRef& ref, Bytes& value) {
  unsigned char first[kFirstUnits];
  // Room the driver has not written yet is never filled, as for texts (PieceBuffer).
  PieceBuffer<char> bytes;
  const std::size_t learned = LearnedRoom<char>(ref);
  std::size_t capacity = sizeof first;
  void* buffer = first;
  Bytes* kept = nullptr;
  if (learned != 0) {
    Bytes* const keptBytes = ref.lengths->Binary(ref.column);
    if (const std::size_t units = KeptUnits(keptBytes, ref.lengths->Of(ref.column)); units != 0) {
      kept = keptBytes;
      capacity = units;
      buffer = kept->data();
    } else {
      capacity = learned;
      bytes.Reserve(learned);
      buffer = bytes.data();
    }
  }
  SQLLEN indicator = 0;
  SQLRETURN rc = SQLGetData(ref.stmt, ref.column, SQL_C_BINARY, buffer,
                            static_cast<SQLLEN>(capacity), &indicator);
  if (!Succeeded(rc)) {
    return false;
  }
  if (indicator == SQL_NULL_DATA) {
    value.clear();
    MarkNull(ref);
    if (learned != 0) {
      LearnLength<char>(ref, 0, true);
    }
    return true;
  }
  const auto more = [](SQLRETURN answer, SQLLEN told, std::size_t room) {
    return answer == SQL_SUCCESS_WITH_INFO &&
           (told == SQL_NO_TOTAL || told >= static_cast<SQLLEN>(room));
  };
  const auto pieceOf = [&more](SQLRETURN answer, SQLLEN told, std::size_t room) {
    if (more(answer, told, room) || told < 0) {
      return room;
    }
    return std::min(static_cast<std::size_t>(told), room);
  };
  const std::size_t firstPiece = pieceOf(rc, indicator, capacity);
  if (kept != nullptr && !more(rc, indicator, capacity)) {
    // The whole value is in the kept buffer.
    kept->resize(firstPiece);
    if (firstPiece <= kFirstUnits) {
      value.assign(kept->begin(), kept->end());
    } else {
      value.swap(*kept);
    }
    LearnLength<char>(ref, firstPiece, firstPiece <= kFirstUnits);
    return true;
  }
  if (learned == 0 || kept != nullptr) {
    bytes.Assign(static_cast<const char*>(buffer), firstPiece);
  } else {
    bytes.Resize(firstPiece);
  }
  const std::size_t total = indicator >= 0 ? static_cast<std::size_t>(indicator) : kNoTotal;
  while (more(rc, indicator, capacity)) {
    const std::size_t done = bytes.size();
    std::size_t wanted;
    if (indicator == SQL_NO_TOTAL) {
      wanted = std::max(done, kUntoldUnits);
    } else {
      const std::size_t held = static_cast<std::size_t>(indicator) - capacity;
      wanted = std::min(held, std::max(done, kTrustedBytes));
    }
    capacity = std::max<std::size_t>(std::min(wanted, kMaxPieceUnits), 1);
    const SQLLEN before = indicator;
    bytes.Reserve(done + capacity);
    rc = SQLGetData(ref.stmt, ref.column, SQL_C_BINARY, bytes.data() + done,
                    static_cast<SQLLEN>(capacity), &indicator);
    if (rc == SQL_NO_DATA) {  // the previous piece ended exactly with the value
      bytes.Resize(done);
      break;
    }
    if (!Succeeded(rc)) {
      return false;
    }
    if (before >= 0 && indicator >= before) {
      return false;  // the previous piece delivered nothing
    }
    bytes.Resize(done + pieceOf(rc, indicator, capacity));
    if (total != kNoTotal && bytes.size() > total + capacity) {
      return false;
    }
  }
  const std::size_t size = bytes.size();
  if (learned != 0 || size > kFirstUnits) {
    LearnLength<char>(ref, size, size <= kFirstUnits);
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  HandOver(ref.lengths != nullptr ? ref.lengths->Binary(ref.column) : nullptr, data, size,
           RoomAfter<char>(size), value);
  return true;
}

// Reads the column's text and converts it; the column's type is checked first, so that a pair
// the drivers would answer with a substitute never reaches them.
template <typename T>
bool ReadThroughText(const ColumnRef& ref, T& value) {
  if (!Takes(ref.sqlType, &value)) {
    if (ref.refusal != nullptr) {
      *ref.refusal = kWrongType;
    }
    return false;
  }
  // Short values, which are all but the longest decimals, convert from the stack buffer of the
  // first read without a copy; longer ones are read whole like any text.
  char first[kFirstUnits];
  first[0] = '\0';
  SQLLEN indicator = 0;
  const SQLRETURN rc =
      SQLGetData(ref.stmt, ref.column, SQL_C_CHAR, first, sizeof first, &indicator);
  PieceBuffer<char> whole;
  std::string_view text;
  if (Succeeded(rc) && indicator == SQL_NULL_DATA) {
    MarkNull(ref);
    if constexpr (std::is_same_v<T, Decimal>) {
      value.text.clear();
    }
    return true;
  }
  if (Succeeded(rc) && !Truncated<char>(rc, indicator, kFirstUnits)) {
    text = std::string_view(first, LengthToTerminator(first, kFirstUnits - 1));
  } else {
    // As ReadText: a driver that refuses the buffer but tells the length is read like the rest
    // of a long value.
    if (!Succeeded(rc) && indicator <= 0) {
      return false;
    }
    bool arrived = false;
    bool shortPiece = false;
    if (Succeeded(rc)) {
      const std::size_t length = LengthToTerminator(first, kFirstUnits - 1);
      whole.Assign(first, length);
      arrived = true;
      shortPiece = length < kFirstUnits - 1;
    }
    if (!ReadRest(ref, SQL_C_CHAR, indicator, arrived, shortPiece, whole)) {
      return false;
    }
    text = std::string_view(whole.data(), LengthToTerminator(whole.data(), whole.size()));
  }
  const char* refused = Convert(text, ref.sqlType, value);
  if (refused != nullptr) {
    if (ref.refusal != nullptr) {
      *ref.refusal = refused;
    }
    return false;
  }
  return true;
}

}  // namespace

bool ReadColumn(const ColumnRef& ref, Bytes& value) {
  if (!Takes(ref.sqlType, &value)) {
    if (ref.refusal != nullptr) {
      *ref.refusal = kWrongType;
    }
    return false;
  }
  return ReadBinary(ref, value);
}
bool ReadColumn(const ColumnRef& ref, Date& value) { return ReadThroughText(ref, value); }
bool ReadColumn(const ColumnRef& ref, Time& value) { return ReadThroughText(ref, value); }
bool ReadColumn(const ColumnRef& ref, Timestamp& value) { return ReadThroughText(ref, value); }
bool ReadColumn(const ColumnRef& ref, Decimal& value) { return ReadThroughText(ref, value); }
bool ReadColumn(const ColumnRef& ref, bool& value) { return ReadThroughText(ref, value); }

bool ReadColumn(const ColumnRef& ref, std::string& value) { return ReadText<char>(ref, value); }
bool ReadColumn(const ColumnRef& ref, std::wstring& value) {
  return ReadText<char16_t>(ref, value);
}

}  // namespace Vorna::Base::Database::Odbc
