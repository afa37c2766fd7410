#include "sdk/data/arrow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "sdk/data/arrow_format_generated.h"

namespace sdk::data {
namespace {

namespace fbs = sdk::data::fb;

// ---- Frames -------------------------------------------------------------

constexpr int64_t kMs = 1'000'000;

// The product's time-series shape: a frame of the multi-frame series type
// with "time" and a float64 value field named after the channel, labelled by
// it, whose configuration carries display name, unit and thresholds.
Frame timeSeriesFrame(std::size_t rows) {
  Frame f;
  f.Name = "results";
  f.RefID = "A";
  f.Meta = FrameMeta{"timeseries-multi", {0, 1}};
  TimeValues t;
  std::vector<double> v;
  for (std::size_t i = 0; i < rows; ++i) {
    t.Nanos.push_back((1'700'000'000'000 + static_cast<int64_t>(i) * 60'000) * kMs);
    v.push_back(20.5 + static_cast<double>(i) * 0.25);
  }
  f.Fields.push_back({"time", t, std::nullopt, std::nullopt});
  FieldConfig c;
  c.Unit = "kWh";
  c.Thresholds = ThresholdsConfig{ThresholdsMode::Absolute, {{0, "", "Normal"}, {10, "red", "High"}}};
  c.DisplayNameFromDS = "Boiler 1 power";
  f.Fields.push_back({"Boiler 1 power", v,
                      std::map<std::string, std::string>{{"channel", "Boiler 1 power"}}, c});
  return f;
}

// The product's event shape: "time", "start", "end", "text", "tags".
Frame eventsFrame(std::size_t rows) {
  Frame f;
  f.Name = "results";
  f.RefID = "A";
  TimeValues time, end;
  StringValues text, tags;
  for (std::size_t i = 0; i < rows; ++i) {
    time.Nanos.push_back((static_cast<int64_t>(i) * 1000 - 500) * kMs);
    end.Nanos.push_back((static_cast<int64_t>(i) * 1000 + 900) * kMs);
    text.Append(i % 2 == 0 ? "Pump stopped" : "");
    tags.Append(i % 2 == 0 ? "pump,alarm" : "w\xC3\xA4rme");
  }
  f.Fields = {NewField("time", time), NewField("start", time), NewField("end", end),
              NewField("text", text), NewField("tags", tags)};
  return f;
}

// Every field type, labels and configuration, with values for row i.
int64_t timeAt(std::size_t i) { return static_cast<int64_t>(i) * 1'000'000'007 - 5; }
float f32At(std::size_t i) { return static_cast<float>(i) * 0.25f - 100; }
double f64At(std::size_t i) { return static_cast<double>(i) * 1.5; }
int64_t i64At(std::size_t i) {
  return i == 0 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(i * i) * 1'000'003 - 7;
}
std::string textAt(std::size_t i) {
  return i == 0 ? "h\xC3\xA9llo \"w\xC3\xB6rld\"" : i % 7 == 0 ? "" : "row " + std::to_string(i);
}

Frame allTypesFrame(std::size_t rows) {
  Frame f;
  f.Name = "all types";
  f.RefID = "B";
  TimeValues t;
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<int64_t> i64;
  StringValues s;
  for (std::size_t i = 0; i < rows; ++i) {
    t.Nanos.push_back(timeAt(i));
    f32.push_back(f32At(i));
    f64.push_back(f64At(i));
    i64.push_back(i64At(i));
    s.Append(textAt(i));
  }
  f.Fields.push_back({"time", t, std::nullopt, std::nullopt});
  f.Fields.push_back(
      {"value32", f32, std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}}, FieldConfig{}});
  f.Fields.push_back({"value64", f64, std::map<std::string, std::string>{}, std::nullopt});
  f.Fields.push_back({"count", i64, std::nullopt, FieldConfig{"\xC2\xB0" "C", std::nullopt, "", {}}});
  f.Fields.push_back({"", s, std::nullopt, std::nullopt});
  return f;
}

std::string encode(const Frame& frame) {
  Result<std::string> r = MarshalArrow(frame);
  EXPECT_TRUE(r.Ok()) << r.error().Message();
  return r.Ok() ? std::move(r).value() : std::string();
}

// ---- Files and processes ------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

class scratchDir {
 public:
  scratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/arrow_test.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~scratchDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = path_ + "/" + name;
    writeFile(p, bytes);
    files_.push_back(p);
    return p;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs the apache-arrow reader on the files; one JSON line per file.
std::vector<std::string> readWithNode(const std::vector<std::string>& files) {
  std::string cmd = std::string("'") + SDK_DATA_NODE + "' '" SDK_DATA_TESTDATA_DIR "/arrow-reader/read.mjs'";
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << cmd;
    return {};
  }
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the Arrow reader failed (status " << status
                  << "); it needs Node.js and `npm ci` in testdata/arrow-reader, which "
                     "scripts/install-deps.sh runs:\n"
                  << output;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Golden files -------------------------------------------------------

// Set UPDATE_GOLDEN=1 to rewrite the golden files from the current encoder.
TEST(MarshalArrow, MatchesGoldenFiles) {
  const bool update = getenv("UPDATE_GOLDEN") != nullptr && std::string(getenv("UPDATE_GOLDEN")) == "1";
  const struct {
    const char* file;
    Frame frame;
  } cases[] = {
      {"timeseries.arrow", timeSeriesFrame(3)},
      {"timeseries_empty.arrow", timeSeriesFrame(0)},
      {"events.arrow", eventsFrame(2)},
      {"events_empty.arrow", eventsFrame(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(SDK_DATA_TESTDATA_DIR) + "/" + c.file;
    const std::string got = encode(c.frame);
    if (update) writeFile(path, got);
    const std::string want = readFile(path);
    ASSERT_FALSE(want.empty()) << "missing golden file " << path;
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got) << "bytes differ from " << path
                             << "; rerun with UPDATE_GOLDEN=1 if the change is intended";
  }
}

// ---- Layout -------------------------------------------------------------

uint32_t le32(const std::string& b, std::size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[pos + static_cast<std::size_t>(i)]);
  return v;
}

const fbs::Message* messageAt(const std::string& file, std::size_t pos, uint32_t* metaLen) {
  EXPECT_EQ(0xFFFFFFFFu, le32(file, pos)) << "continuation marker at " << pos;
  *metaLen = le32(file, pos + 4);
  EXPECT_EQ(0u, (8 + *metaLen) % 8) << "message at " << pos;
  const auto* p = reinterpret_cast<const uint8_t*>(file.data() + pos + 8);
  flatbuffers::Verifier v(p, *metaLen);
  EXPECT_TRUE(fbs::VerifyMessageBuffer(v)) << "message at " << pos;
  return fbs::GetMessage(p);
}

// Checks the facts a lenient reader would forgive: magic, padding, message
// lengths, block positions, buffer alignment and the buffer contents.
void checkLayout(const Frame& frame, const std::string& file) {
  ASSERT_GE(file.size(), 8u + 8 + 8 + 4 + 6);
  EXPECT_EQ(std::string("ARROW1\0\0", 8), file.substr(0, 8));
  EXPECT_EQ("ARROW1", file.substr(file.size() - 6));
  const uint32_t footerSize = le32(file, file.size() - 10);
  ASSERT_LE(footerSize + 10u, file.size());
  const std::size_t footerPos = file.size() - 10 - footerSize;
  EXPECT_EQ(0u, footerPos % 8);
  EXPECT_EQ(std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8), file.substr(footerPos - 8, 8))
      << "end-of-stream marker";

  const auto* fp = reinterpret_cast<const uint8_t*>(file.data() + footerPos);
  flatbuffers::Verifier fv(fp, footerSize);
  ASSERT_TRUE(fv.VerifyBuffer<fbs::Footer>(nullptr));
  const fbs::Footer* footer = flatbuffers::GetRoot<fbs::Footer>(fp);
  EXPECT_EQ(fbs::MetadataVersion_V5, footer->version());
  ASSERT_NE(nullptr, footer->schema());
  ASSERT_NE(nullptr, footer->dictionaries());
  EXPECT_EQ(0u, footer->dictionaries()->size());
  ASSERT_NE(nullptr, footer->recordBatches());

  uint32_t schemaLen = 0;
  const fbs::Message* schemaMsg = messageAt(file, 8, &schemaLen);
  EXPECT_EQ(fbs::MetadataVersion_V5, schemaMsg->version());
  ASSERT_EQ(fbs::MessageHeader_Schema, schemaMsg->header_type());
  EXPECT_EQ(0, schemaMsg->bodyLength());
  // The schema message and the footer carry the same schema.
  const fbs::Schema* schemas[] = {schemaMsg->header_as_Schema(), footer->schema()};
  for (const fbs::Schema* s : schemas) {
    ASSERT_EQ(frame.Fields.size(), s->fields()->size());
    for (std::size_t i = 0; i < frame.Fields.size(); ++i) {
      const fbs::Field* f = s->fields()->Get(static_cast<flatbuffers::uoffset_t>(i));
      EXPECT_EQ(frame.Fields[i].Name, f->name()->str());
      EXPECT_FALSE(f->nullable());
      EXPECT_EQ(nullptr, f->dictionary());
      if (const fbs::Timestamp* ts = f->type_as_Timestamp()) {
        EXPECT_EQ(fbs::TimeUnit_NANOSECOND, ts->unit());
        EXPECT_EQ(nullptr, ts->timezone());
      }
    }
    // Sorted by key: "meta" (only when the frame has metadata), "name", "refId".
    ASSERT_NE(nullptr, s->custom_metadata());
    std::vector<std::pair<std::string, std::string>> meta;
    for (const fbs::KeyValue* kv : *s->custom_metadata()) meta.emplace_back(kv->key()->str(), kv->value()->str());
    std::vector<std::pair<std::string, std::string>> want;
    if (frame.Meta) {
      const std::string version = std::to_string(frame.Meta->TypeVersion[0]) + "," +
                                  std::to_string(frame.Meta->TypeVersion[1]);
      want.emplace_back("meta", R"({"type":")" + frame.Meta->Type + R"(","typeVersion":[)" + version + "]}");
    }
    want.emplace_back("name", frame.Name);
    want.emplace_back("refId", frame.RefID);
    EXPECT_EQ(want, meta);
  }

  const std::size_t rows = frame.Rows();
  const std::size_t batchPos = 8 + 8 + schemaLen;
  if (rows == 0) {
    EXPECT_EQ(0u, footer->recordBatches()->size());
    EXPECT_EQ(batchPos + 8, footerPos) << "nothing between the schema and the end marker";
    return;
  }
  ASSERT_EQ(1u, footer->recordBatches()->size());
  const fbs::Block* block = footer->recordBatches()->Get(0);
  EXPECT_EQ(static_cast<int64_t>(batchPos), block->offset());
  uint32_t batchLen = 0;
  const fbs::Message* batchMsg = messageAt(file, batchPos, &batchLen);
  EXPECT_EQ(static_cast<int32_t>(8 + batchLen), block->metaDataLength());
  EXPECT_EQ(batchMsg->bodyLength(), block->bodyLength());
  EXPECT_EQ(0, batchMsg->bodyLength() % 8);
  const std::size_t bodyPos = batchPos + 8 + batchLen;
  EXPECT_EQ(bodyPos + static_cast<std::size_t>(block->bodyLength()) + 8, footerPos);

  ASSERT_EQ(fbs::MessageHeader_RecordBatch, batchMsg->header_type());
  const fbs::RecordBatch* batch = batchMsg->header_as_RecordBatch();
  EXPECT_EQ(static_cast<int64_t>(rows), batch->length());
  ASSERT_EQ(frame.Fields.size(), batch->nodes()->size());
  std::size_t b = 0;
  int64_t end = 0;
  auto nextBuffer = [&](std::size_t wantLen) -> std::string {
    const fbs::Buffer* buf = batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(b++));
    EXPECT_EQ(0, buf->offset() % 8);
    EXPECT_GE(buf->offset(), end) << "buffers overlap";
    EXPECT_EQ(static_cast<int64_t>(wantLen), buf->length());
    end = buf->offset() + buf->length();
    EXPECT_LE(end, batchMsg->bodyLength());
    return file.substr(bodyPos + static_cast<std::size_t>(buf->offset()),
                       static_cast<std::size_t>(buf->length()));
  };
  for (std::size_t i = 0; i < frame.Fields.size(); ++i) {
    SCOPED_TRACE("field " + std::to_string(i));
    EXPECT_EQ(static_cast<int64_t>(rows), batch->nodes()->Get(static_cast<flatbuffers::uoffset_t>(i))->length());
    EXPECT_EQ(0, batch->nodes()->Get(static_cast<flatbuffers::uoffset_t>(i))->null_count());
    EXPECT_EQ("", nextBuffer(0)) << "validity";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimeValues>) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Nanos.data()), rows * 8),
                      nextBuffer(rows * 8));
          } else if constexpr (std::is_same_v<V, StringValues>) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Offsets.data()), (rows + 1) * 4),
                      nextBuffer((rows + 1) * 4));
            EXPECT_EQ(v.Bytes, nextBuffer(v.Bytes.size()));
          } else {
            const std::size_t n = rows * sizeof(typename V::value_type);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), n), nextBuffer(n));
          }
        },
        frame.Fields[i].Values);
  }
  EXPECT_EQ(batch->buffers()->size(), b);
  // Padding between buffers and after the last one is zero.
  std::string body = file.substr(bodyPos, static_cast<std::size_t>(batchMsg->bodyLength()));
  for (flatbuffers::uoffset_t k = 0; k < batch->buffers()->size(); ++k) {
    const fbs::Buffer* buf = batch->buffers()->Get(k);
    std::fill_n(body.begin() + buf->offset(), buf->length(), '\0');
  }
  EXPECT_EQ(std::string(body.size(), '\0'), body) << "padding bytes";
}

TEST(MarshalArrow, LaysOutMessagesBlocksAndBuffersAsTheHostReadsThem) {
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"time series, 3 rows", timeSeriesFrame(3)},
      {"time series, 1 row", timeSeriesFrame(1)},
      {"time series, 0 rows", timeSeriesFrame(0)},
      {"events, 2 rows", eventsFrame(2)},
      {"events, 0 rows", eventsFrame(0)},
      {"all types, 1 row (float32 values padded to 8)", allTypesFrame(1)},
      {"all types, 37 rows", allTypesFrame(37)},
      {"no fields", Frame{"empty", "C", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkLayout(c.frame, encode(c.frame));
  }
}

TEST(MarshalArrow, WritesFieldTypesAndMetadataInSlotOrder) {
  const std::string file = encode(allTypesFrame(2));
  uint32_t len = 0;
  const fbs::Schema* s = messageAt(file, 8, &len)->header_as_Schema();
  ASSERT_NE(nullptr, s);
  struct Want {
    fbs::Type type;
    std::vector<std::pair<std::string, std::string>> meta;
  };
  const Want want[] = {
      {fbs::Type_Timestamp, {{"tstype", "time"}}},
      {fbs::Type_FloatingPoint,
       {{"config", "{}"}, {"labels", R"({"a":"\u003c1\u003e","b":"2"})"}, {"tstype", "number"}}},
      {fbs::Type_FloatingPoint, {{"labels", "{}"}, {"tstype", "number"}}},
      {fbs::Type_Int, {{"config", "{\"unit\":\"\xC2\xB0" "C\"}"}, {"tstype", "number"}}},
      {fbs::Type_Utf8, {{"tstype", "string"}}},
  };
  ASSERT_EQ(std::size(want), s->fields()->size());
  for (flatbuffers::uoffset_t i = 0; i < s->fields()->size(); ++i) {
    SCOPED_TRACE(i);
    const fbs::Field* f = s->fields()->Get(i);
    EXPECT_EQ(want[i].type, f->type_type());
    ASSERT_NE(nullptr, f->children());
    EXPECT_EQ(0u, f->children()->size());
    std::vector<std::pair<std::string, std::string>> meta;
    for (const fbs::KeyValue* kv : *f->custom_metadata()) meta.emplace_back(kv->key()->str(), kv->value()->str());
    EXPECT_EQ(want[i].meta, meta);
  }
  EXPECT_EQ(fbs::Precision_SINGLE, s->fields()->Get(1)->type_as_FloatingPoint()->precision());
  EXPECT_EQ(fbs::Precision_DOUBLE, s->fields()->Get(2)->type_as_FloatingPoint()->precision());
  EXPECT_EQ(64, s->fields()->Get(3)->type_as_Int()->bitWidth());
  EXPECT_TRUE(s->fields()->Get(3)->type_as_Int()->is_signed());
}

// ---- Independent reader -------------------------------------------------

std::string jsonNumberText(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// What read.mjs should print for allTypesFrame(rows). Values are chosen so
// that their shortest texts agree between C++ and JavaScript; the strings
// need no JSON escaping beyond the quotes of row 0.
std::string wantAllTypes(std::size_t rows) {
  auto list = [rows](auto textOf) {
    std::string s = "[";
    for (std::size_t i = 0; i < rows; ++i) s += (i ? ",\"" : "\"") + textOf(i) + "\"";
    return s + "]";
  };
  const std::string batches = rows > 0 ? "1" : "0";
  return R"({"format":"file","footerBatches":)" + batches + R"(,"streamBatches":)" + batches +
         R"(,"metadata":{"name":"all types","refId":"B"},"fields":[)"
         R"({"name":"time","type":{"id":"Timestamp","unit":"NANOSECOND","timezone":null},"nullable":false,"metadata":{"tstype":"time"},"nullCount":0,"values":)" +
         list([](std::size_t i) { return std::to_string(timeAt(i)); }) +
         R"(},{"name":"value32","type":{"id":"Float","precision":"SINGLE"},"nullable":false,"metadata":{"config":"{}","labels":"{\"a\":\"\\u003c1\\u003e\",\"b\":\"2\"}","tstype":"number"},"nullCount":0,"values":)" +
         list([](std::size_t i) { return jsonNumberText(f32At(i)); }) +
         R"(},{"name":"value64","type":{"id":"Float","precision":"DOUBLE"},"nullable":false,"metadata":{"labels":"{}","tstype":"number"},"nullCount":0,"values":)" +
         list([](std::size_t i) { return jsonNumberText(f64At(i)); }) +
         R"(},{"name":"count","type":{"id":"Int","bitWidth":64,"signed":true},"nullable":false,"metadata":{"config":"{\"unit\":\")" "\xC2\xB0" R"(C\"}","tstype":"number"},"nullCount":0,"values":)" +
         list([](std::size_t i) { return std::to_string(i64At(i)); }) +
         R"(},{"name":"","type":{"id":"Utf8"},"nullable":false,"metadata":{"tstype":"string"},"nullCount":0,"values":)" +
         list([](std::size_t i) {
           return i == 0 ? std::string("h\xC3\xA9llo \\\"w\xC3\xB6rld\\\"") : textAt(i);
         }) +
         R"(}],"rows":)" + std::to_string(rows) + R"(,"streamMatchesFile":true})";
}

TEST(MarshalArrow, ApacheArrowReadsEveryFieldTypeWithMetadata) {
  scratchDir dir;
  const std::size_t rowCounts[] = {0, 1, 1000};
  std::vector<std::string> files;
  for (std::size_t rows : rowCounts) {
    files.push_back(dir.file("all_" + std::to_string(rows) + ".arrow", encode(allTypesFrame(rows))));
  }
  const std::vector<std::string> got = readWithNode(files);
  ASSERT_EQ(std::size(rowCounts), got.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(std::to_string(rowCounts[k]) + " rows");
    EXPECT_EQ(wantAllTypes(rowCounts[k]), got[k]);
  }
}

TEST(MarshalArrow, ApacheArrowReadsTheProductFrames) {
  scratchDir dir;
  const std::vector<std::string> got = readWithNode({
      dir.file("ts.arrow", encode(timeSeriesFrame(3))),
      dir.file("ts0.arrow", encode(timeSeriesFrame(0))),
      dir.file("ev.arrow", encode(eventsFrame(2))),
      dir.file("ev0.arrow", encode(eventsFrame(0))),
  });
  const char* timeField =
      R"({"name":"time","type":{"id":"Timestamp","unit":"NANOSECOND","timezone":null},"nullable":false,"metadata":{"tstype":"time"},"nullCount":0,"values":)";
  const std::string valueField =
      R"({"name":"Boiler 1 power","type":{"id":"Float","precision":"DOUBLE"},"nullable":false,"metadata":{"config":"{\"displayNameFromDS\":\"Boiler 1 power\",\"unit\":\"kWh\",\"thresholds\":{\"mode\":\"absolute\",\"steps\":[{\"value\":0,\"state\":\"Normal\"},{\"value\":10,\"color\":\"red\",\"state\":\"High\"}]}}","labels":"{\"channel\":\"Boiler 1 power\"}","tstype":"number"},"nullCount":0,"values":)";
  const char* seriesMeta =
      R"("metadata":{"meta":"{\"type\":\"timeseries-multi\",\"typeVersion\":[0,1]}","name":"results","refId":"A"})";
  auto named = [](const char* name, std::string rest) {
    std::string s = rest;
    return s.replace(s.find("\"time\""), 6, std::string("\"") + name + "\"");
  };
  const char* stringField = R"({"name":"NAME","type":{"id":"Utf8"},"nullable":false,"metadata":{"tstype":"string"},"nullCount":0,"values":)";
  auto str = [&](const char* name) {
    std::string s = stringField;
    return s.replace(s.find("NAME"), 4, name);
  };
  const std::string want[] = {
      std::string(R"({"format":"file","footerBatches":1,"streamBatches":1,)") + seriesMeta + R"(,"fields":[)" +
          timeField + R"(["1700000000000000000","1700000060000000000","1700000120000000000"]},)" +
          valueField + R"(["20.5","20.75","21"]}],"rows":3,"streamMatchesFile":true})",
      std::string(R"({"format":"file","footerBatches":0,"streamBatches":0,)") + seriesMeta + R"(,"fields":[)" +
          timeField + "[]}," + valueField + R"([]}],"rows":0,"streamMatchesFile":true})",
      std::string(R"({"format":"file","footerBatches":1,"streamBatches":1,"metadata":{"name":"results","refId":"A"},"fields":[)") +
          timeField + R"(["-500000000","500000000"]},)" + named("start", timeField) +
          R"(["-500000000","500000000"]},)" + named("end", timeField) +
          R"(["900000000","1900000000"]},)" + str("text") + R"(["Pump stopped",""]},)" + str("tags") +
          "[\"pump,alarm\",\"w\xC3\xA4rme\"]}],\"rows\":2,\"streamMatchesFile\":true}",
      std::string(R"({"format":"file","footerBatches":0,"streamBatches":0,"metadata":{"name":"results","refId":"A"},"fields":[)") +
          timeField + "[]}," + named("start", timeField) + "[]}," + named("end", timeField) + "[]}," +
          str("text") + "[]}," + str("tags") + R"([]}],"rows":0,"streamMatchesFile":true})",
  };
  ASSERT_EQ(std::size(want), got.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(want[k], got[k]);
  }
}

// ---- Errors -------------------------------------------------------------

TEST(MarshalArrow, RejectsInconsistentColumnsAndLeavesOutputAlone) {
  Frame unequal = timeSeriesFrame(3);
  std::get<std::vector<double>>(unequal.Fields[1].Values).pop_back();

  Frame shortText = eventsFrame(2);
  std::get<StringValues>(shortText.Fields[3].Values).Bytes.pop_back();
  Frame noOffsets = eventsFrame(0);
  std::get<StringValues>(noOffsets.Fields[4].Values).Offsets.clear();
  Frame backwards = eventsFrame(3);
  std::get<StringValues>(backwards.Fields[4].Values).Offsets[1] = 50;

  const struct {
    const char* name;
    Frame frame;
    const char* want;
  } cases[] = {
      {"unequal lengths", unequal,
       R"(fields differ in length: field 1 ("Boiler 1 power") has 2 values, field 0 ("time") has 3)"},
      {"offsets past the bytes", shortText,
       R"(field 3 ("text") has text offsets that do not describe its bytes)"},
      {"no offsets", noOffsets, R"(field 4 ("tags") has text offsets that do not describe its bytes)"},
      {"offsets going back", backwards,
       R"(field 4 ("tags") has text offsets that do not describe its bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    Error err = AppendArrowFile(&out, c.frame);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(c.want, err.Message());
    EXPECT_EQ("kept", out);
    EXPECT_FALSE(MarshalArrow(c.frame).Ok());
  }
}

TEST(AppendArrowFile, AppendsAfterWhatTheBufferHolds) {
  const Frame frame = eventsFrame(2);
  std::string out = "abc";
  ASSERT_TRUE(AppendArrowFile(&out, frame).Ok());
  EXPECT_EQ("abc" + encode(frame), out);
}

}  // namespace
}  // namespace sdk::data

namespace sdk::data {
namespace {

TEST(ArrowFileSizeBound, NeverBelowTheFileAndNotFarAbove) {
  Frame escaped = timeSeriesFrame(3);
  escaped.Name = std::string(300, '"');
  escaped.Meta->Type = std::string(100, '\x02');
  escaped.Fields[1].Config->DisplayNameFromDS = std::string(100, '<');
  escaped.Fields[1].Config->Unit = std::string(200, '\x01');  // written as \u0001
  escaped.Fields[1].Labels = std::map<std::string, std::string>{{"<", std::string(50, '&')}};
  // Many value mappings with short texts: their fixed part dominates.
  Frame mapped = timeSeriesFrame(2);
  for (uint32_t i = 0; i < 500; ++i) {
    mapped.Fields[1].Config->Mappings.push_back({"-" + std::to_string(i), "", "", 4000000000u + i});
    mapped.Fields[1].Config->Mappings.push_back({std::to_string(i), "x", "r", i});
  }
  mapped.Fields[1].Config->Mappings.push_back({"\x01", std::string(40, '<'), "\"", 1});
  struct Case {
    const char* name;
    Frame frame;
  };
  const Case cases[] = {
      {"no fields", Frame{}},
      {"value mappings", mapped},
      {"empty time series", timeSeriesFrame(0)},
      {"time series", timeSeriesFrame(1000)},
      {"events", eventsFrame(500)},
      {"every type", allTypesFrame(17)},
      {"texts that escaping makes longer", escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = MarshalArrow(c.frame);
    ASSERT_TRUE(file.Ok()) << file.error().Message();
    const uint64_t bound = ArrowFileSizeBound(c.frame);
    EXPECT_GE(bound, file.value().size());
    EXPECT_LE(bound, 2 * file.value().size() + 8192);
  }
}

}  // namespace
}  // namespace sdk::data
