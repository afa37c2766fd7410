#include "tools/hostctl/arrow_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "sdk/data/arrow.h"
#include "sdk/data/arrow_format_generated.h"
#include "sdk/data/frame.h"
#include "tools/hostctl/frame_print.h"

namespace hostctl {
namespace {

using sdk::data::Field;
using sdk::data::Frame;

Frame allTypes() {
  Frame f;
  f.Name = "results";
  f.RefID = "B";
  sdk::data::TimeValues t;
  t.Nanos = {-1500000, 0, 1700000000123456789};
  sdk::data::StringValues s;
  s.Append("h\xC3\xA9llo");
  s.Append("");
  s.Append("a \"quoted\" text");
  f.Fields.push_back(sdk::data::NewField("time", t));
  Field value = sdk::data::NewField("Boiler 1 temperature", std::vector<float>{1.5f, -0.25f, 1e30f});
  sdk::data::FieldConfig cfg;
  cfg.Unit = "°C";
  cfg.Thresholds = sdk::data::ThresholdsConfig{sdk::data::ThresholdsMode::Absolute,
                                               {{0, "green", "Normal"}, {90, "red", "High"}}};
  value.Config = cfg;
  value.Labels = std::map<std::string, std::string>{{"site", "north"}};
  f.Fields.push_back(value);
  f.Fields.push_back(sdk::data::NewField("f64", std::vector<double>{0.1, -2, 3e300}));
  f.Fields.push_back(sdk::data::NewField(
      "i64", std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, 42}));
  f.Fields.push_back(sdk::data::NewField("text", s));
  return f;
}

std::string marshal(const Frame& f) {
  sdk::Result<std::string> file = sdk::data::MarshalArrow(f);
  EXPECT_TRUE(file.Ok()) << file.error().Message();
  return file.Ok() ? *file : "";
}

TEST(ReadArrowFile, ReadsBackWhatTheEncoderWrites) {
  sdk::Result<DecodedFrame> got = ReadArrowFile(marshal(allTypes()));
  ASSERT_TRUE(got.Ok()) << got.error().Message();
  EXPECT_EQ("results", got->Name);
  EXPECT_EQ("B", got->RefID);
  EXPECT_EQ(3, got->Rows);
  EXPECT_EQ(1u, got->RecordBatches);
  ASSERT_EQ(5u, got->Columns.size());

  const Column& time = got->Columns[0];
  EXPECT_EQ("time", time.Type);
  EXPECT_EQ("time", time.Metadata.at("tstype"));
  EXPECT_EQ((std::vector<int64_t>{-1500000, 0, 1700000000123456789}),
            std::get<std::vector<int64_t>>(time.Values));

  const Column& value = got->Columns[1];
  EXPECT_EQ("Boiler 1 temperature", value.Name);
  EXPECT_EQ("float32", value.Type);
  EXPECT_EQ((std::vector<float>{1.5f, -0.25f, 1e30f}), std::get<std::vector<float>>(value.Values));
  EXPECT_NE(std::string::npos, value.Metadata.at("config").find("\"unit\":\"°C\""));
  EXPECT_EQ("{\"site\":\"north\"}", value.Metadata.at("labels"));

  EXPECT_EQ("float64", got->Columns[2].Type);
  EXPECT_EQ((std::vector<double>{0.1, -2, 3e300}), std::get<std::vector<double>>(got->Columns[2].Values));
  EXPECT_EQ("int64", got->Columns[3].Type);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), std::get<std::vector<int64_t>>(got->Columns[3].Values)[0]);
  EXPECT_EQ("string", got->Columns[4].Type);
  EXPECT_EQ((std::vector<std::string>{"h\xC3\xA9llo", "", "a \"quoted\" text"}),
            std::get<std::vector<std::string>>(got->Columns[4].Values));
  for (const Column& c : got->Columns) EXPECT_TRUE(c.Valid.empty());
}

TEST(ReadArrowFile, FrameWithoutRows) {
  Frame f = allTypes();
  for (Field& field : f.Fields) {
    std::visit([](auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, sdk::data::TimeValues>) {
        v.Nanos.clear();
      } else if constexpr (std::is_same_v<V, sdk::data::StringValues>) {
        v = sdk::data::StringValues();
      } else {
        v.clear();
      }
    }, field.Values);
  }
  sdk::Result<DecodedFrame> got = ReadArrowFile(marshal(f));
  ASSERT_TRUE(got.Ok()) << got.error().Message();
  EXPECT_EQ(0, got->Rows);
  EXPECT_EQ(0u, got->RecordBatches);
  EXPECT_EQ(5u, got->Columns.size());
}

TEST(ReadArrowFile, GoldenFilesOfTheEncoder) {
  struct Case {
    const char* file;
    size_t columns;
    int64_t rows;
  };
  const Case cases[] = {{"timeseries.arrow", 2, -1}, {"timeseries_empty.arrow", 2, 0},
                        {"events.arrow", 5, -1}, {"events_empty.arrow", 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(std::string(HOSTCTL_DATA_TESTDATA) + "/" + c.file, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream buf;
    buf << in.rdbuf();
    sdk::Result<DecodedFrame> got = ReadArrowFile(buf.str());
    ASSERT_TRUE(got.Ok()) << got.error().Message();
    EXPECT_EQ("results", got->Name);
    ASSERT_EQ(c.columns, got->Columns.size());
    if (c.columns == 2) {
      // What a person is shown of a channel's value field.
      EXPECT_EQ(R"(display="Boiler 1 power" unit=kWh thresholds(absolute)=[0 Normal, 10 red High])",
                DescribeConfig(got->Columns[1]));
      EXPECT_NE(std::string::npos,
                FormatFrame(*got, 1, 1).find(R"(meta meta={"type":"timeseries-multi","typeVersion":[0,1]})"));
    }
    if (c.rows == 0) {
      EXPECT_EQ(0, got->Rows);
    } else {
      EXPECT_GT(got->Rows, 0);
    }
  }
}

TEST(ReadArrowFile, RefusesWhatIsNotAnArrowFile) {
  const std::string good = marshal(allTypes());
  struct Case {
    const char* name;
    std::string bytes;
    const char* wantInError;
  };
  std::string badFooterSize = good;
  badFooterSize[good.size() - 10] = '\x7f';
  const Case cases[] = {
      {"empty", "", "not an Arrow file"},
      {"stream format", std::string("\xff\xff\xff\xff\x10\0\0\0", 8) + std::string(32, '\0'),
       "stream"},
      {"cut short", good.substr(0, good.size() - 1), "not an Arrow file"},
      {"footer size beyond the file", badFooterSize, "footer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Result<DecodedFrame> got = ReadArrowFile(c.bytes);
    ASSERT_FALSE(got.Ok());
    EXPECT_NE(std::string::npos, got.error().Message().find(c.wantInError)) << got.error().Message();
  }
}

// Any corruption of a valid file gives an error or a frame, never a crash or
// a read outside the buffer (run under a sanitizer to see the latter).
TEST(ReadArrowFile, SurvivesCorruptedBytes) {
  const std::string good = marshal(allTypes());
  size_t failures = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      // A copy of exactly the file's size, so reads past it are caught.
      std::vector<char> exact(bad.begin(), bad.end());
      sdk::Result<DecodedFrame> got = ReadArrowFile(std::string_view(exact.data(), exact.size()));
      if (!got.Ok()) ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
  for (size_t n = 0; n < good.size(); n += 7) {
    std::vector<char> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ReadArrowFile(std::string_view(prefix.data(), prefix.size())).Ok()) << n;
  }
}

// withFooter returns file with its footer replaced by one holding a schema
// of a single int64 field and the given record batch blocks.
std::string withFooter(const std::string& file, const std::vector<sdk::data::fb::Block>& blocks) {
  namespace fb = sdk::data::fb;
  int32_t footerSize = 0;
  std::memcpy(&footerSize, file.data() + file.size() - 10, 4);
  const size_t footerAt = file.size() - 10 - static_cast<size_t>(footerSize);
  flatbuffers::FlatBufferBuilder b;
  auto name = b.CreateString("n");
  auto type = fb::CreateInt(b, 64, true).Union();
  auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>());
  std::vector<flatbuffers::Offset<fb::Field>> fields{
      fb::CreateField(b, name, false, fb::Type_Int, type, 0, children, 0)};
  auto schema = fb::CreateSchema(b, fb::Endianness_Little, b.CreateVector(fields), 0);
  auto dictionaries = b.CreateVectorOfStructs(std::vector<fb::Block>());
  b.Finish(fb::CreateFooter(b, fb::MetadataVersion_V5, schema, dictionaries,
                            b.CreateVectorOfStructs(blocks)));
  std::string out = file.substr(0, footerAt);
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  const auto size = static_cast<int32_t>(b.GetSize());
  out.append(reinterpret_cast<const char*>(&size), 4);
  return out + "ARROW1";
}

// A small file whose footer lists one batch thousands of times must not
// expand into millions of rows.
TEST(ReadArrowFile, RefusesBlocksListedTwice) {
  std::vector<int64_t> values(10000, 7);
  const std::string file = marshal(sdk::data::NewFrame("n", {sdk::data::NewField("n", values)}));
  sdk::Result<DecodedFrame> once = ReadArrowFile(file);
  ASSERT_TRUE(once.Ok()) << once.error().Message();
  ASSERT_EQ(10000, once->Rows);

  // The one block of the file, found where the encoder puts it.
  const sdk::data::fb::Footer* footer = nullptr;
  {
    int32_t footerSize = 0;
    std::memcpy(&footerSize, file.data() + file.size() - 10, 4);
    footer = flatbuffers::GetRoot<sdk::data::fb::Footer>(file.data() + file.size() - 10 - footerSize);
  }
  sdk::data::fb::Block block;
  std::memcpy(static_cast<void*>(&block), footer->recordBatches()->Data(), sizeof block);

  sdk::Result<DecodedFrame> same = ReadArrowFile(withFooter(file, {block}));
  ASSERT_TRUE(same.Ok()) << same.error().Message();
  EXPECT_EQ(10000, same->Rows);
  sdk::Result<DecodedFrame> repeated = ReadArrowFile(withFooter(file, std::vector(2000, block)));
  ASSERT_FALSE(repeated.Ok());
  EXPECT_EQ("record batch blocks overlap", repeated.error().Message());
}

}  // namespace
}  // namespace hostctl
