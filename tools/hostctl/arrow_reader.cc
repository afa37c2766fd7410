#include "tools/hostctl/arrow_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "sdk/data/arrow_format_generated.h"

namespace hostctl {

namespace fb = sdk::data::fb;

namespace {

constexpr std::string_view kMagic("ARROW1", 6);
constexpr int64_t kMaxRows = int64_t{1} << 31;

template <typename T>
T loadLE(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the build targets are little-endian
  return v;
}

// structAt copies element i of a vector of flatbuffer structs. The
// verifier of flatbuffers 2.0 checks such vectors for 4-byte alignment only,
// and these structs hold 8-byte integers: they are never read in place.
template <typename S>
S structAt(const flatbuffers::Vector<const S*>& v, size_t i) {
  S s;
  std::memcpy(static_cast<void*>(&s), v.Data() + i * sizeof(S), sizeof(S));
  return s;
}

std::map<std::string, std::string> metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  std::map<std::string, std::string> out;
  if (kvs == nullptr) return out;
  for (const fb::KeyValue* kv : *kvs) {
    if (kv == nullptr) continue;
    out[kv->key() ? kv->key()->str() : ""] = kv->value() ? kv->value()->str() : "";
  }
  return out;
}

// A buffer of the body, checked to lie inside it.
struct span {
  const char* Data = nullptr;
  size_t Size = 0;
};

sdk::Result<span> bodyBuffer(std::string_view body, const fb::Buffer& b) {
  const int64_t offset = b.offset();
  const int64_t length = b.length();
  if (offset < 0 || length < 0 || offset > static_cast<int64_t>(body.size()) ||
      length > static_cast<int64_t>(body.size()) - offset) {
    return sdk::Error::Make("buffer outside the record batch body");
  }
  return span{body.data() + offset, static_cast<size_t>(length)};
}

struct columnType {
  enum Kind { Time, Int, Float32, Float64, Bool, Utf8 } Kind = Time;
  int Bits = 64;
  bool Signed = true;
  int64_t NanosPerUnit = 1;
  std::string Name;
};

sdk::Result<columnType> typeOf(const fb::Field& field) {
  columnType t;
  switch (field.type_type()) {
    case fb::Type_Timestamp: {
      const fb::Timestamp* ts = field.type_as_Timestamp();
      if (ts == nullptr) return sdk::Error::Make("Timestamp without its table");
      t.Kind = columnType::Time;
      static const char* const units[] = {"s", "ms", "us", "ns"};
      static const int64_t scale[] = {1000000000, 1000000, 1000, 1};
      const int unit = static_cast<int>(ts->unit());
      if (unit < 0 || unit > 3) return sdk::Error::Make("Timestamp of unknown unit");
      t.NanosPerUnit = scale[unit];
      t.Name = "time";
      std::string zone = ts->timezone() ? ts->timezone()->str() : "";
      if (unit != 3 || !zone.empty()) {
        t.Name += "[" + std::string(units[unit]) + (zone.empty() ? "" : "," + zone) + "]";
      }
      return t;
    }
    case fb::Type_FloatingPoint: {
      const fb::FloatingPoint* fp = field.type_as_FloatingPoint();
      if (fp == nullptr) return sdk::Error::Make("FloatingPoint without its table");
      if (fp->precision() == fb::Precision_SINGLE) {
        t.Kind = columnType::Float32;
        t.Name = "float32";
      } else if (fp->precision() == fb::Precision_DOUBLE) {
        t.Kind = columnType::Float64;
        t.Name = "float64";
      } else {
        return sdk::Error::Make("half-precision floats are not supported");
      }
      return t;
    }
    case fb::Type_Int: {
      const fb::Int* in = field.type_as_Int();
      if (in == nullptr) return sdk::Error::Make("Int without its table");
      t.Kind = columnType::Int;
      t.Bits = in->bitWidth();
      t.Signed = in->is_signed();
      if (t.Bits != 8 && t.Bits != 16 && t.Bits != 32 && t.Bits != 64) {
        return sdk::Error::Make("Int of width " + std::to_string(t.Bits));
      }
      t.Name = (t.Signed ? "int" : "uint") + std::to_string(t.Bits);
      return t;
    }
    case fb::Type_Bool:
      t.Kind = columnType::Bool;
      t.Name = "bool";
      return t;
    case fb::Type_Utf8:
      t.Kind = columnType::Utf8;
      t.Name = "string";
      return t;
    default:
      break;
  }
  return sdk::Error::Make("unsupported Arrow type (union tag " +
                          std::to_string(static_cast<int>(field.type_type())) + ")");
}

template <typename T>
std::vector<T> fixedValues(span values, int64_t rows) {
  std::vector<T> out(static_cast<size_t>(rows));
  if (rows > 0) std::memcpy(out.data(), values.Data, static_cast<size_t>(rows) * sizeof(T));
  return out;
}

sdk::Result<ColumnValues> intValues(const columnType& t, span values, int64_t rows) {
  const int64_t width = t.Bits / 8;
  if (static_cast<int64_t>(values.Size) / width < rows) {
    return sdk::Error::Make("values buffer shorter than the column");
  }
  if (t.Bits == 64 && !t.Signed) return ColumnValues(fixedValues<uint64_t>(values, rows));
  std::vector<int64_t> out(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    const char* p = values.Data + i * width;
    switch (t.Bits) {
      case 8: out[i] = t.Signed ? loadLE<int8_t>(p) : loadLE<uint8_t>(p); break;
      case 16: out[i] = t.Signed ? loadLE<int16_t>(p) : loadLE<uint16_t>(p); break;
      case 32: out[i] = t.Signed ? loadLE<int32_t>(p) : int64_t{loadLE<uint32_t>(p)}; break;
      default: out[i] = loadLE<int64_t>(p); break;
    }
  }
  return ColumnValues(std::move(out));
}

// readColumn decodes one column from its node and buffers; *next is the
// index of its first buffer and is moved past the ones it takes.
sdk::Result<Column> readColumn(const fb::Field& field, const fb::FieldNode& node,
                               const flatbuffers::Vector<const fb::Buffer*>& buffers, size_t* next,
                               std::string_view body, int64_t rows) {
  Column col;
  col.Name = field.name() ? field.name()->str() : "";
  col.Nullable = field.nullable();
  col.Metadata = metadata(field.custom_metadata());
  sdk::Result<columnType> type = typeOf(field);
  if (!type.Ok()) return type.error();
  col.Type = type->Name;
  if (node.length() != rows) return sdk::Error::Make("column length differs from the batch");
  if (node.null_count() < 0 || node.null_count() > rows) {
    return sdk::Error::Make("null count outside the column");
  }
  const size_t want = type->Kind == columnType::Utf8 ? 3 : 2;
  if (*next > buffers.size() || buffers.size() - *next < want) {
    return sdk::Error::Make("too few buffers in the record batch");
  }
  std::vector<span> spans;
  for (size_t i = 0; i < want; ++i) {
    sdk::Result<span> s = bodyBuffer(body, structAt(buffers, *next + i));
    if (!s.Ok()) return s.error();
    spans.push_back(*s);
  }
  *next += want;

  if (node.null_count() > 0) {
    if (static_cast<int64_t>(spans[0].Size) < (rows + 7) / 8) {
      return sdk::Error::Make("validity bitmap shorter than the column");
    }
    col.Valid.resize(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      col.Valid[i] = (static_cast<unsigned char>(spans[0].Data[i / 8]) >> (i % 8)) & 1;
    }
  }

  const span values = spans[1];
  auto needBytes = [&](int64_t width) -> sdk::Error {
    if (static_cast<int64_t>(values.Size) / width < rows) {
      return sdk::Error::Make("values buffer shorter than the column");
    }
    return sdk::Error();
  };
  switch (type->Kind) {
    case columnType::Time: {
      if (sdk::Error err = needBytes(8); !err.Ok()) return err;
      std::vector<int64_t> v = fixedValues<int64_t>(values, rows);
      if (type->NanosPerUnit != 1) {
        for (int64_t& x : v) {
          const int64_t limit = std::numeric_limits<int64_t>::max() / type->NanosPerUnit;
          x = x > limit ? std::numeric_limits<int64_t>::max()
              : x < -limit ? std::numeric_limits<int64_t>::min()
                           : x * type->NanosPerUnit;
        }
      }
      col.Values = std::move(v);
      break;
    }
    case columnType::Float32:
      if (sdk::Error err = needBytes(4); !err.Ok()) return err;
      col.Values = fixedValues<float>(values, rows);
      break;
    case columnType::Float64:
      if (sdk::Error err = needBytes(8); !err.Ok()) return err;
      col.Values = fixedValues<double>(values, rows);
      break;
    case columnType::Int: {
      sdk::Result<ColumnValues> v = intValues(*type, values, rows);
      if (!v.Ok()) return v.error();
      col.Values = std::move(*v);
      break;
    }
    case columnType::Bool: {
      if (static_cast<int64_t>(values.Size) < (rows + 7) / 8) {
        return sdk::Error::Make("values buffer shorter than the column");
      }
      std::vector<bool> v(static_cast<size_t>(rows));
      for (int64_t i = 0; i < rows; ++i) {
        v[i] = (static_cast<unsigned char>(values.Data[i / 8]) >> (i % 8)) & 1;
      }
      col.Values = std::move(v);
      break;
    }
    case columnType::Utf8: {
      if (sdk::Error err = needBytes(4); !err.Ok()) return err;
      if (rows > 0 && static_cast<int64_t>(values.Size) / 4 < rows + 1) {
        return sdk::Error::Make("offsets buffer shorter than the column");
      }
      const span data = spans[2];
      std::vector<std::string> v;
      v.reserve(static_cast<size_t>(rows));
      int32_t prev = rows > 0 ? loadLE<int32_t>(values.Data) : 0;
      if (prev != 0) return sdk::Error::Make("text offsets do not start at 0");
      for (int64_t i = 0; i < rows; ++i) {
        const int32_t end = loadLE<int32_t>(values.Data + (i + 1) * 4);
        if (end < prev || static_cast<uint64_t>(end) > data.Size) {
          return sdk::Error::Make("text offsets outside the data buffer");
        }
        v.emplace_back(data.Data + prev, static_cast<size_t>(end - prev));
        prev = end;
      }
      col.Values = std::move(v);
      break;
    }
  }
  return col;
}

// appendColumn adds the rows of more to col (a later record batch).
void appendColumn(Column* col, Column&& more) {
  std::visit(
      [&](auto& dst) {
        using V = std::decay_t<decltype(dst)>;
        V& src = std::get<V>(more.Values);
        dst.insert(dst.end(), src.begin(), src.end());
      },
      col->Values);
  if (!col->Valid.empty() || !more.Valid.empty()) {
    const size_t before = std::visit([](const auto& v) { return v.size(); }, col->Values) -
                          std::visit([](const auto& v) { return v.size(); }, more.Values);
    if (col->Valid.empty()) col->Valid.assign(before, true);
    if (more.Valid.empty()) {
      more.Valid.assign(std::visit([](const auto& v) { return v.size(); }, more.Values), true);
    }
    col->Valid.insert(col->Valid.end(), more.Valid.begin(), more.Valid.end());
  }
}

}  // namespace

sdk::Result<DecodedFrame> ReadArrowFile(std::string_view file) {
  if (file.size() < 8 + 10 || file.substr(0, 6) != kMagic || file.substr(file.size() - 6) != kMagic) {
    if (file.size() >= 4 && loadLE<uint32_t>(file.data()) == 0xFFFFFFFFu) {
      return sdk::Error::Make("an Arrow stream, not an Arrow file");
    }
    return sdk::Error::Make("not an Arrow file (no ARROW1 magic at both ends)");
  }
  const int32_t footerSize = loadLE<int32_t>(file.data() + file.size() - 10);
  if (footerSize <= 0 || static_cast<size_t>(footerSize) > file.size() - 18) {
    return sdk::Error::Make("footer size outside the file");
  }
  const size_t footerAt = file.size() - 10 - static_cast<size_t>(footerSize);
  const auto* footerBytes = reinterpret_cast<const uint8_t*>(file.data() + footerAt);
  // The footer may start unaligned in a copied buffer; verify on an aligned copy.
  std::vector<uint64_t> aligned((static_cast<size_t>(footerSize) + 7) / 8);
  std::memcpy(aligned.data(), footerBytes, static_cast<size_t>(footerSize));
  const auto* fbytes = reinterpret_cast<const uint8_t*>(aligned.data());
  flatbuffers::Verifier footerCheck(fbytes, static_cast<size_t>(footerSize));
  if (!footerCheck.VerifyBuffer<fb::Footer>(nullptr)) {
    return sdk::Error::Make("footer is not a valid flatbuffer");
  }
  const fb::Footer* footer = flatbuffers::GetRoot<fb::Footer>(fbytes);
  if (footer->schema() == nullptr) return sdk::Error::Make("footer without a schema");
  const fb::Schema& schema = *footer->schema();

  DecodedFrame frame;
  frame.Metadata = metadata(schema.custom_metadata());
  frame.Name = frame.Metadata.count("name") ? frame.Metadata["name"] : "";
  frame.RefID = frame.Metadata.count("refId") ? frame.Metadata["refId"] : "";
  const size_t nFields = schema.fields() ? schema.fields()->size() : 0;
  for (size_t i = 0; i < nFields; ++i) {
    const fb::Field* f = schema.fields()->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (f == nullptr) return sdk::Error::Make("empty field entry");
    Column col;
    col.Name = f->name() ? f->name()->str() : "";
    col.Nullable = f->nullable();
    col.Metadata = metadata(f->custom_metadata());
    sdk::Result<columnType> type = typeOf(*f);
    if (!type.Ok()) return sdk::Error::Make("field \"" + col.Name + "\": " + type.error().Message());
    col.Type = type->Name;
    switch (type->Kind) {
      case columnType::Time: col.Values = std::vector<int64_t>(); break;
      case columnType::Int:
        if (type->Bits == 64 && !type->Signed) {
          col.Values = std::vector<uint64_t>();
        } else {
          col.Values = std::vector<int64_t>();
        }
        break;
      case columnType::Float32: col.Values = std::vector<float>(); break;
      case columnType::Float64: col.Values = std::vector<double>(); break;
      case columnType::Bool: col.Values = std::vector<bool>(); break;
      case columnType::Utf8: col.Values = std::vector<std::string>(); break;
    }
    frame.Columns.push_back(std::move(col));
  }

  if (footer->recordBatches() == nullptr) return frame;
  const auto& batches = *footer->recordBatches();
  // Every block must lie in the file and no two may overlap: a footer that
  // lists one batch many times would otherwise make a small file expand
  // without bound. So what is decoded stays within a small multiple of the
  // file's size (8 bytes per value at most for a value of 1 byte or more, a
  // string per 4-byte offset).
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(batches.size());
  const int64_t fileSize = static_cast<int64_t>(footerAt);
  for (size_t bi = 0; bi < batches.size(); ++bi) {
    const fb::Block block = structAt(batches, bi);
    const int64_t offset = block.offset();
    const int64_t metaLen = block.metaDataLength();
    const int64_t bodyLen = block.bodyLength();
    if (offset < 8 || metaLen < 8 || bodyLen < 0 || offset > fileSize ||
        metaLen > fileSize - offset || bodyLen > fileSize - offset - metaLen) {
      return sdk::Error::Make("record batch block outside the file");
    }
    ranges.emplace_back(offset, offset + metaLen + bodyLen);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return sdk::Error::Make("record batch blocks overlap");
    }
  }
  for (size_t bi = 0; bi < batches.size(); ++bi) {
    const fb::Block block = structAt(batches, bi);
    const int64_t offset = block.offset();
    const int64_t metaLen = block.metaDataLength();
    const int64_t bodyLen = block.bodyLength();
    const char* at = file.data() + offset;
    if (loadLE<uint32_t>(at) != 0xFFFFFFFFu) {
      return sdk::Error::Make("record batch without continuation marker");
    }
    const int32_t msgLen = loadLE<int32_t>(at + 4);
    if (msgLen <= 0 || msgLen > metaLen - 8) {
      return sdk::Error::Make("record batch message size outside its block");
    }
    std::vector<uint64_t> msgCopy((static_cast<size_t>(msgLen) + 7) / 8);
    std::memcpy(msgCopy.data(), at + 8, static_cast<size_t>(msgLen));
    const auto* mbytes = reinterpret_cast<const uint8_t*>(msgCopy.data());
    flatbuffers::Verifier msgCheck(mbytes, static_cast<size_t>(msgLen));
    if (!fb::VerifyMessageBuffer(msgCheck)) {
      return sdk::Error::Make("record batch message is not a valid flatbuffer");
    }
    const fb::Message* msg = fb::GetMessage(mbytes);
    const fb::RecordBatch* batch = msg->header_as_RecordBatch();
    if (batch == nullptr) return sdk::Error::Make("block does not hold a record batch");
    if (batch->compression() != nullptr) return sdk::Error::Make("compressed bodies are not supported");
    const int64_t rows = batch->length();
    if (rows < 0 || rows > kMaxRows - frame.Rows) {
      return sdk::Error::Make("record batch length out of range");
    }
    if (batch->nodes() == nullptr || batch->nodes()->size() != nFields) {
      return sdk::Error::Make("record batch has a node count other than the field count");
    }
    if (batch->buffers() == nullptr) return sdk::Error::Make("record batch without buffers");
    if (msg->bodyLength() > bodyLen) return sdk::Error::Make("message body longer than its block");
    std::string_view body(file.data() + offset + metaLen, static_cast<size_t>(bodyLen));
    size_t next = 0;
    for (size_t i = 0; i < nFields; ++i) {
      const auto idx = static_cast<flatbuffers::uoffset_t>(i);
      sdk::Result<Column> col = readColumn(*schema.fields()->Get(idx), structAt(*batch->nodes(), i),
                                           *batch->buffers(), &next, body, rows);
      if (!col.Ok()) {
        return sdk::Error::Make("field \"" + frame.Columns[i].Name + "\": " + col.error().Message());
      }
      appendColumn(&frame.Columns[i], std::move(*col));
    }
    frame.Rows += rows;
    ++frame.RecordBatches;
  }
  return frame;
}

}  // namespace hostctl
