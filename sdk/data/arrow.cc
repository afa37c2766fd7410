#include "sdk/data/arrow.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "sdk/data/arrow_format_generated.h"
#include "sdk/data/field_config.h"
#include "sdk/json/escape.h"

namespace sdk::data {
namespace {

namespace fb = sdk::data::fb;

// Column bytes are copied as they lie in memory, so the host must store
// integers and floats the way Arrow files here do: little-endian IEEE 754.
// (armhf and x86_64 both do.)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host required");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

// Arrow readers find table members by slot: slot n sits at vtable offset
// 4 + 2n. These pin the generated tables to Arrow's slots and union tags.
constexpr int slot(int n) { return 4 + 2 * n; }
static_assert(fb::Message::VT_VERSION == slot(0) && fb::Message::VT_HEADER_TYPE == slot(1) &&
              fb::Message::VT_HEADER == slot(2) && fb::Message::VT_BODYLENGTH == slot(3) &&
              fb::Message::VT_CUSTOM_METADATA == slot(4));
static_assert(fb::Schema::VT_ENDIANNESS == slot(0) && fb::Schema::VT_FIELDS == slot(1) &&
              fb::Schema::VT_CUSTOM_METADATA == slot(2) && fb::Schema::VT_FEATURES == slot(3));
static_assert(fb::Field::VT_NAME == slot(0) && fb::Field::VT_NULLABLE == slot(1) &&
              fb::Field::VT_TYPE_TYPE == slot(2) && fb::Field::VT_TYPE == slot(3) &&
              fb::Field::VT_DICTIONARY == slot(4) && fb::Field::VT_CHILDREN == slot(5) &&
              fb::Field::VT_CUSTOM_METADATA == slot(6));
static_assert(fb::KeyValue::VT_KEY == slot(0) && fb::KeyValue::VT_VALUE == slot(1));
static_assert(fb::Int::VT_BITWIDTH == slot(0) && fb::Int::VT_IS_SIGNED == slot(1));
static_assert(fb::FloatingPoint::VT_PRECISION == slot(0));
static_assert(fb::Timestamp::VT_UNIT == slot(0) && fb::Timestamp::VT_TIMEZONE == slot(1));
static_assert(fb::RecordBatch::VT_LENGTH == slot(0) && fb::RecordBatch::VT_NODES == slot(1) &&
              fb::RecordBatch::VT_BUFFERS == slot(2) && fb::RecordBatch::VT_COMPRESSION == slot(3) &&
              fb::RecordBatch::VT_VARIADICBUFFERCOUNTS == slot(4));
static_assert(fb::Footer::VT_VERSION == slot(0) && fb::Footer::VT_SCHEMA == slot(1) &&
              fb::Footer::VT_DICTIONARIES == slot(2) && fb::Footer::VT_RECORDBATCHES == slot(3) &&
              fb::Footer::VT_CUSTOM_METADATA == slot(4));
static_assert(fb::Type_Int == 2 && fb::Type_FloatingPoint == 3 && fb::Type_Utf8 == 5 &&
              fb::Type_Timestamp == 10 && fb::Type_LargeListView == 26);
static_assert(fb::MessageHeader_Schema == 1 && fb::MessageHeader_RecordBatch == 3);
static_assert(fb::MetadataVersion_V5 == 4 && fb::TimeUnit_NANOSECOND == 3 &&
              fb::Precision_SINGLE == 1 && fb::Precision_DOUBLE == 2);
static_assert(sizeof(fb::FieldNode) == 16 && sizeof(fb::Buffer) == 16 && sizeof(fb::Block) == 24);

constexpr char kMagic[] = "ARROW1";  // 6 bytes; the file opens with 2 zero bytes after it.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
constexpr uint64_t kMaxStringData = std::numeric_limits<int32_t>::max();

constexpr uint64_t padded(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// One column as the encoder sees it: its Arrow type, its metadata texts and
// the byte ranges of its data buffers (after the empty validity buffer).
struct column {
  fb::Type type = fb::Type_NONE;
  const char* tstype = "";
  bool isString = false;
  bool hasConfig = false;
  bool hasLabels = false;
  std::string config;
  std::string labels;
  const void* values = nullptr;  // values, or the offsets of a string column
  uint64_t valuesLen = 0;
  const void* data = nullptr;  // text bytes of a string column
  uint64_t dataLen = 0;
};

std::string fieldLabel(const Frame& frame, std::size_t i) {
  std::string s = "field " + std::to_string(i) + " (";
  json::AppendQuoted(&s, frame.Fields[i].Name);
  s.push_back(')');
  return s;
}

// Describes field i of frame, checking a string column's offsets.
sdk::Error describe(const Frame& frame, std::size_t i, column* col) {
  const Field& f = frame.Fields[i];
  return std::visit(
      [&](const auto& v) -> sdk::Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TimeValues>) {
          col->type = fb::Type_Timestamp;
          col->tstype = "time";
          col->values = v.Nanos.data();
          col->valuesLen = uint64_t{v.Nanos.size()} * sizeof(int64_t);
        } else if constexpr (std::is_same_v<V, StringValues>) {
          col->type = fb::Type_Utf8;
          col->tstype = "string";
          col->isString = true;
          if (v.Bytes.size() > kMaxStringData) {
            return sdk::Error::Make(fieldLabel(frame, i) + " holds " +
                                    std::to_string(uint64_t{v.Bytes.size()}) +
                                    " bytes of text, more than the 2147483647 an Arrow "
                                    "string column can address");
          }
          const std::vector<uint32_t>& off = v.Offsets;
          bool ok = !off.empty() && off.front() == 0 && off.back() == v.Bytes.size();
          for (std::size_t k = 1; ok && k < off.size(); ++k) ok = off[k - 1] <= off[k];
          if (!ok) {
            return sdk::Error::Make(fieldLabel(frame, i) +
                                    " has text offsets that do not describe its bytes");
          }
          col->values = off.data();
          col->valuesLen = uint64_t{off.size()} * sizeof(uint32_t);
          col->data = v.Bytes.data();
          col->dataLen = v.Bytes.size();
        } else {
          using T = typename V::value_type;
          static_assert(std::is_same_v<T, float> || std::is_same_v<T, double> ||
                        std::is_same_v<T, int64_t>);
          col->type = std::is_same_v<T, int64_t> ? fb::Type_Int : fb::Type_FloatingPoint;
          col->tstype = "number";
          col->values = v.data();
          col->valuesLen = uint64_t{v.size()} * sizeof(T);
        }
        return sdk::Error();
      },
      f.Values);
}

// The Arrow type table of field f; col->type names its union tag.
flatbuffers::Offset<void> typeTable(flatbuffers::FlatBufferBuilder& b, const Field& f) {
  return std::visit(
      [&](const auto& v) -> flatbuffers::Offset<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TimeValues>) {
          return fb::CreateTimestamp(b, fb::TimeUnit_NANOSECOND).Union();
        } else if constexpr (std::is_same_v<V, StringValues>) {
          return fb::CreateUtf8(b).Union();
        } else if constexpr (std::is_same_v<V, std::vector<float>>) {
          return fb::CreateFloatingPoint(b, fb::Precision_SINGLE).Union();
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          return fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union();
        } else {
          static_assert(std::is_same_v<V, std::vector<int64_t>>);
          return fb::CreateInt(b, 64, true).Union();
        }
      },
      f.Values);
}

using keyValues = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>>;

struct keyValue {
  std::string_view key;
  std::string_view value;
  bool present;
};

// A custom-metadata vector of the present pairs, which come sorted by key.
template <std::size_t N>
keyValues metadata(flatbuffers::FlatBufferBuilder& b, const keyValue (&pairs)[N]) {
  flatbuffers::Offset<fb::KeyValue> kvs[N];
  std::size_t n = 0;
  for (const keyValue& kv : pairs) {
    if (!kv.present) continue;
    auto k = b.CreateString(kv.key.data(), kv.key.size());
    auto v = b.CreateString(kv.value.data(), kv.value.size());
    kvs[n++] = fb::CreateKeyValue(b, k, v);
  }
  return b.CreateVector(kvs, n);
}

// The frame metadata as the host's SDK writes it: "type" when set, then
// "typeVersion" always.
std::string frameMetaJSON(const FrameMeta& meta) {
  std::string out = "{";
  if (!meta.Type.empty()) {
    out += "\"type\":";
    json::AppendQuoted(&out, meta.Type);
    out += ',';
  }
  out += "\"typeVersion\":[" + std::to_string(meta.TypeVersion[0]) + "," +
         std::to_string(meta.TypeVersion[1]) + "]}";
  return out;
}

flatbuffers::Offset<fb::Schema> schema(flatbuffers::FlatBufferBuilder& b, const Frame& frame,
                                       const std::vector<column>& cols,
                                       const std::string& metaJSON) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Field& f = frame.Fields[i];
    const column& col = cols[i];
    auto name = b.CreateString(f.Name);
    auto type = typeTable(b, f);
    auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>());
    const keyValue pairs[] = {{"config", col.config, col.hasConfig},
                              {"labels", col.labels, col.hasLabels},
                              {"tstype", col.tstype, true}};
    auto meta = metadata(b, pairs);
    fields.push_back(fb::CreateField(b, name, /*nullable=*/false, col.type, type,
                                     /*dictionary=*/0, children, meta));
  }
  auto fieldVec = b.CreateVector(fields);
  const keyValue pairs[] = {
      {"meta", metaJSON, frame.Meta.has_value()}, {"name", frame.Name, true}, {"refId", frame.RefID, true}};
  auto meta = metadata(b, pairs);
  return fb::CreateSchema(b, fb::Endianness_Little, fieldVec, meta);
}

void appendLE32(std::string* out, uint32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out->append(bytes, 4);
}

void appendPadding(std::string* out, uint64_t len) {
  out->append(static_cast<std::size_t>(padded(len) - len), '\0');
}

// An encapsulated message: continuation marker, metadata length, the
// flatbuffer and zero padding to the next multiple of 8.
void appendMessage(std::string* out, const flatbuffers::FlatBufferBuilder& b) {
  appendLE32(out, kContinuation);
  appendLE32(out, static_cast<uint32_t>(padded(b.GetSize())));
  out->append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  appendPadding(out, b.GetSize());
}

void appendBytes(std::string* out, const void* p, uint64_t len) {
  if (len == 0) return;
  out->append(static_cast<const char*>(p), static_cast<std::size_t>(len));
  appendPadding(out, len);
}

}  // namespace

sdk::Error AppendArrowFile(std::string* out, const Frame& frame) {
  std::vector<column> cols(frame.Fields.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (sdk::Error err = describe(frame, i, &cols[i]); !err.Ok()) return err;
  }
  const std::size_t rows = frame.Fields.empty() ? 0 : frame.Fields[0].Len();
  for (std::size_t i = 1; i < cols.size(); ++i) {
    if (std::size_t n = frame.Fields[i].Len(); n != rows) {
      return sdk::Error::Make("fields differ in length: " + fieldLabel(frame, i) + " has " +
                              std::to_string(n) + " values, " + fieldLabel(frame, 0) + " has " +
                              std::to_string(rows));
    }
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Field& f = frame.Fields[i];
    if (f.Config) {
      cols[i].hasConfig = true;
      AppendFieldConfigJSON(&cols[i].config, *f.Config);
    }
    if (f.Labels) {
      cols[i].hasLabels = true;
      std::string& s = cols[i].labels;
      s.push_back('{');
      for (const auto& [key, value] : *f.Labels) {  // std::map: byte order of the keys
        if (s.size() > 1) s.push_back(',');
        json::AppendQuoted(&s, key);
        s.push_back(':');
        json::AppendQuoted(&s, value);
      }
      s.push_back('}');
    }
  }

  const std::string meta = frame.Meta ? frameMetaJSON(*frame.Meta) : std::string();

  // Body layout: per column an empty validity buffer, then its data buffers,
  // each starting at a multiple of 8.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  uint64_t bodyLen = 0;
  if (rows > 0) {
    nodes.reserve(cols.size());
    buffers.reserve(cols.size() * 3);
    auto place = [&](uint64_t len) {
      buffers.emplace_back(static_cast<int64_t>(bodyLen), static_cast<int64_t>(len));
      bodyLen += padded(len);
    };
    for (const column& col : cols) {
      nodes.emplace_back(static_cast<int64_t>(rows), 0);
      place(0);
      place(col.valuesLen);
      if (col.isString) place(col.dataLen);
    }
  }

  flatbuffers::FlatBufferBuilder schemaMsg;
  schemaMsg.Finish(fb::CreateMessage(schemaMsg, fb::MetadataVersion_V5, fb::MessageHeader_Schema,
                                     schema(schemaMsg, frame, cols, meta).Union(), 0));

  flatbuffers::FlatBufferBuilder batchMsg;
  if (rows > 0) {
    auto nodeVec = batchMsg.CreateVectorOfStructs(nodes);
    auto bufferVec = batchMsg.CreateVectorOfStructs(buffers);
    auto batch = fb::CreateRecordBatch(batchMsg, static_cast<int64_t>(rows), nodeVec, bufferVec);
    batchMsg.Finish(fb::CreateMessage(batchMsg, fb::MetadataVersion_V5,
                                      fb::MessageHeader_RecordBatch, batch.Union(),
                                      static_cast<int64_t>(bodyLen)));
  }

  const uint64_t batchPos = 8 + 8 + padded(schemaMsg.GetSize());
  std::vector<fb::Block> blocks;
  if (rows > 0) {
    blocks.emplace_back(static_cast<int64_t>(batchPos),
                        static_cast<int32_t>(8 + padded(batchMsg.GetSize())),
                        static_cast<int64_t>(bodyLen));
  }
  flatbuffers::FlatBufferBuilder footer;
  {
    auto footerSchema = schema(footer, frame, cols, meta);
    auto dictionaries = footer.CreateVectorOfStructs(std::vector<fb::Block>());
    auto batches = footer.CreateVectorOfStructs(blocks);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion_V5, footerSchema, dictionaries,
                                   batches));
  }

  uint64_t total = batchPos;
  if (rows > 0) total += 8 + padded(batchMsg.GetSize()) + bodyLen;
  total += 8 + footer.GetSize() + 4 + 6;
  if (total > out->max_size() - out->size() ||
      total > uint64_t{std::numeric_limits<std::ptrdiff_t>::max()}) {
    return sdk::Error::Make("the frame's Arrow file of " + std::to_string(total) +
                            " bytes does not fit in memory");
  }

  [[maybe_unused]] const std::size_t start = out->size();
  out->reserve(start + static_cast<std::size_t>(total));
  out->append(kMagic, 6);
  out->append(2, '\0');
  appendMessage(out, schemaMsg);
  if (rows > 0) {
    appendMessage(out, batchMsg);
    for (const column& col : cols) {
      appendBytes(out, col.values, col.valuesLen);
      appendBytes(out, col.data, col.dataLen);
    }
  }
  appendLE32(out, kContinuation);  // end-of-stream marker
  appendLE32(out, 0);
  out->append(reinterpret_cast<const char*>(footer.GetBufferPointer()), footer.GetSize());
  appendLE32(out, footer.GetSize());
  out->append(kMagic, 6);
  assert(out->size() - start == total);
  return sdk::Error();
}

uint64_t ArrowFileSizeBound(const Frame& frame) {
  // Magic, padding, the message prefixes, end-of-stream marker, footer
  // length and the fixed parts of the three flatbuffers, generously.
  constexpr uint64_t kFixed = 1024;
  // Per field, in each of the two schemas: the table, its type, the key
  // names and the "tstype" value; in the batch: one node and three buffers.
  constexpr uint64_t kPerField = 2 * 192 + 64;
  // A text in the JSON metadata may grow six-fold when escaped (\u00XX).
  constexpr uint64_t kEscaped = 6;
  uint64_t total = kFixed + 2 * (padded(frame.Name.size()) + padded(frame.RefID.size()));
  if (frame.Meta) total += 2 * padded(64 + kEscaped * frame.Meta->Type.size());
  for (const Field& f : frame.Fields) {
    total += kPerField + 2 * padded(f.Name.size());
    if (f.Config) {
      uint64_t config =
          96 + kEscaped * (f.Config->Unit.size() + f.Config->DisplayNameFromDS.size());
      if (f.Config->Thresholds) {
        for (const ThresholdStep& step : f.Config->Thresholds->Steps) {
          config += 64 + kEscaped * (step.Color.size() + step.State.size());
        }
      }
      // A mapping's fixed text with a ten-digit index takes 74 bytes.
      if (!f.Config->Mappings.empty()) config += 16;
      for (const ValueMapping& m : f.Config->Mappings) {
        config += 80 + kEscaped * (m.Value.size() + m.Text.size() + m.Color.size());
      }
      total += 2 * padded(config);
    }
    if (f.Labels) {
      uint64_t labels = 2;
      for (const auto& [key, value] : *f.Labels) labels += 6 + kEscaped * (key.size() + value.size());
      total += 2 * padded(labels);
    }
    total += std::visit(
        [](const auto& v) -> uint64_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimeValues>) {
            return padded(uint64_t{v.Nanos.size()} * sizeof(int64_t));
          } else if constexpr (std::is_same_v<V, StringValues>) {
            return padded(uint64_t{v.Offsets.size()} * sizeof(uint32_t)) + padded(v.Bytes.size());
          } else {
            return padded(uint64_t{v.size()} * sizeof(typename V::value_type));
          }
        },
        f.Values);
  }
  return total;
}

sdk::Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  if (sdk::Error err = AppendArrowFile(&out, frame); !err.Ok()) return err;
  return out;
}

}  // namespace sdk::data
