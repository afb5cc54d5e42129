// Long data through the block compressor: ODBC_PutLongData / ODBC_GetLongData.
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "tests/DbFixture.h"
#include "base/mem.h"

namespace {

class LongData : public DbTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the block opened next is shared by the helpers and tests
    // through q_.
    DbTest::SetUp();
    q_ = Open();
    Exec(q_, "CREATE TABLE Files(Id integer PRIMARY KEY, Body BLOB)");
    // The tests store with UPDATE, so the row must exist beforehand.
    Exec(q_, "INSERT INTO Files VALUES(1, NULL)");
  }
  // The stored bytes of row 1.
  std::string Stored() {
    // Reads the column directly and not through ODBC_GetLongData, so the tests see the packed form
    // with its header.
    Exec(q_, "SELECT Body FROM Files WHERE Id=1");
    EXPECT_EQ(ODBC_Fetch(q_), 0);
    uint32_t len = 0;
    void* data = nullptr;
    EXPECT_EQ(ODBC_Locate(q_, 1, &len, &data), 0);
    return std::string(static_cast<char*>(data), len);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  _qodbc* q_ = nullptr;
};

std::string Sample(size_t n, bool random) {
  std::string s(n, '\0');
  // A fixed seed makes the random sample the same on each run. The other sample repeats a line of
  // 28 characters, newline included, so the index i % 28 stays clear of the terminating zero.
  std::mt19937 gen(7);
  for (size_t i = 0; i < n; ++i)
    s[i] = random ? static_cast<char>(gen()) : "metering data, line by line\n"[i % 28];
  return s;
}

TEST_F(LongData, RoundTripThroughTheCodec) {
  struct Case {
    size_t n;
    bool random;
  } cases[] = {{0, false}, {10, false}, {64000, false}, {200000, false}, {70001, true}};
  // The sizes run from empty data to 200000 bytes, with one random sample that hardly compresses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::string data = Sample(c.n, c.random);
    mem in;
    MemInit(&in);
    MemAdd(&in, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(ODBC_PutLongData(q_, "UPDATE Files SET Body=? WHERE Id=1", &in), 0) << q_->error;
    MemFree(&in);

    const std::string stored = Stored();
    // The header takes 32 bytes: 4 for the marker, 4 for the length and 24 zero bytes. It is
    // written for empty data too.
    ASSERT_GE(stored.size(), 32u);
    EXPECT_EQ(stored.substr(0, 4), std::string("KP\x01\x00", 4));
    uint32_t total;
    std::memcpy(&total, stored.data() + 4, 4);
    // The length in the header is that of the unpacked data: 64000 for the third case, however
    // small the stored blob is.
    EXPECT_EQ(total, c.n);
    EXPECT_EQ(stored.substr(8, 24), std::string(24, '\0'));
    // Short and random data may not shrink, so the size is checked for the long repeating samples
    // alone. 200000 bytes must be stored in fewer than 50000.
    if (!c.random && c.n > 1000) {
      EXPECT_LT(stored.size(), c.n / 4);
    }

    mem out;
    MemInit(&out);
    ASSERT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=1", &out), static_cast<int>(c.n)) << q_->error;
    // The pointer may be null when nothing was read, and a std::string can't be built from null.
    // Comparing inside EXPECT_TRUE keeps large binary data out of the failure output.
    EXPECT_TRUE(std::string(MemPtr(&out) ? MemPtr(&out) : "", MemLen(&out)) == data);
    MemFree(&out);
  }
}

TEST_F(LongData, FilesInAndOut) {
  const std::string src = dir_ + "/report.xml";
  const std::string dst = dir_ + "/copy.xml";
  const std::string data = Sample(150000, false);
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is read.
  std::ofstream(src, std::ios::binary) << data;
  std::ofstream(dst, std::ios::binary) << "old content that is replaced";
  ASSERT_EQ(ODBC_PutLongData(q_, "UPDATE Files SET Body=? WHERE Id=1", src.c_str()), 0) << q_->error;
  // With a path in place of a mem the data goes to that file, and the result is still the unpacked
  // length.
  EXPECT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=1", const_cast<char*>(dst.c_str())),
            static_cast<int>(data.size()));
  EXPECT_TRUE(ReadFile(dst) == data);

  EXPECT_EQ(ODBC_PutLongData(q_, "UPDATE Files SET Body=? WHERE Id=1", (dir_ + "/absent").c_str()), -1);
  EXPECT_EQ(std::string(q_->error), "error while read '" + dir_ + "/absent'");
}

TEST_F(LongData, UnpackedBlobPassesUnchanged) {
  Exec(q_, "UPDATE Files SET Body=x'4B0001020304' WHERE Id=1");
  mem out;
  MemInit(&out);
  // The first byte equals that of the marker but the second does not, so the blob counts as
  // unpacked and its 6 bytes come back as stored.
  ASSERT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=1", &out), 6);
  EXPECT_EQ(std::string(MemPtr(&out), 6), std::string("\x4B\x00\x01\x02\x03\x04", 6));
  MemFree(&out);
}

TEST_F(LongData, DamagedOrMissingData) {
  mem out;
  MemInit(&out);
  // The marker, then a chunk whose record is junk.
  Exec(q_,
       "UPDATE Files SET Body=x'4B5001000A0000000000000000000000000000000000000000000000000000000600FFFFFFFF0000'"
       " WHERE Id=1");
  EXPECT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=1", &out), -1);
  // The first 38 characters are the fixed part of the message; what follows is left open.
  EXPECT_EQ(std::string(q_->error).substr(0, 38), "UnpackFile() : ZzUncompressBlock() err") << q_->error;
  // A header shorter than 32 bytes.
  Exec(q_, "UPDATE Files SET Body=x'4B50010000' WHERE Id=1");
  // The marker matches, so these 5 bytes are not passed through as unpacked data; the incomplete
  // header is an error.
  EXPECT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=1", &out), -1);
  // No row.
  EXPECT_EQ(ODBC_GetLongData(q_, "SELECT Body FROM Files WHERE Id=2", &out), -1);
  // A missing row gives -1 like damaged data, and the result field of 0 is checked along with it.
  EXPECT_EQ(q_->result, 0);
  MemFree(&out);
}

}  // namespace
