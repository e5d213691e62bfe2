// Byte buffers: content, bytes by index, data parts (and the refused splits),
// the typed forms of the Precise devices, files, the string list and the texts
// of the status codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/bio/bio_errors.h"
#include "vexa/bio/raw_data.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes are 1, 2, … n, wrapping after 255, so a misplaced byte shows in comparisons:
// Counting(3) is {1, 2, 3}.
Bytes Counting(long n) {
  Bytes bytes(static_cast<std::size_t>(n));
  std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(1));
  return bytes;
}

// The sizes of all parts, checking that each starts where the previous ended.
std::vector<long> Parts(RawData& raw) {
  std::vector<long> sizes;
  long offset = 0;
  for (long i = 0; i < raw.getNumDataParts(); ++i) {
    unsigned char* part = nullptr;
    const long size = raw.getDataPart(i, &part);
    // Empty content has no data pointer to compare against, so only the sizes and their total are
    // checked.
    if (raw.getLen() > 0) {
      EXPECT_GT(size, 0);
      EXPECT_EQ(part, raw.getData() + offset) << "part " << i;
    }
    sizes.push_back(size);
    offset += size;
  }
  // The parts must add up to exactly the content length.
  EXPECT_EQ(offset, raw.getLen());
  return sizes;
}

Bytes Content(const RawData& raw) {
  // getData is null on empty content, so no range is built from it.
  if (raw.getLen() == 0) return {};
  return Bytes(raw.getData(), raw.getData() + raw.getLen());
}

TEST(RawData, ConstructionAndContent) {
  const Bytes five = Counting(5);
  EXPECT_EQ(RawData().getLen(), 0);
  EXPECT_EQ(RawData().getData(), nullptr);
  EXPECT_EQ(Content(RawData(4)), Bytes(4, 0));
  // A negative length gives an empty buffer; a length with a null source gives that many zero
  // bytes.
  EXPECT_EQ(RawData(-4).getLen(), 0);
  EXPECT_EQ(Content(RawData(5, five.data())), five);
  EXPECT_EQ(Content(RawData(3, nullptr)), Bytes(3, 0));

  RawData raw(5, five.data());
  RawData copy(raw);
  // Changing the copy leaves the original as it was, so copying duplicates the bytes.
  ASSERT_EQ(copy.setByte(0, 0xEE), 0);
  EXPECT_EQ(Content(raw), five) << "copies do not share bytes";

  // A refused setData leaves the content unchanged.
  EXPECT_EQ(raw.setData(-1, five.data()), BIO_ERR_PARAM);
  EXPECT_EQ(Content(raw), five);
  EXPECT_EQ(raw.appendData(2, five.data()), 0);
  EXPECT_EQ(Content(raw), (Bytes{1, 2, 3, 4, 5, 1, 2}));
  // Appending from its own bytes.
  EXPECT_EQ(raw.appendData(raw.getLen(), raw.getData()), 0);
  // 7 bytes appended from themselves give 14: the source lies inside the very buffer that grows.
  EXPECT_EQ(raw.getLen(), 14);
  // 3 bytes from index 1 of {1, 2, 3, 4, 5, …} give {2, 3, 4}, though the source lies inside the
  // buffer being replaced.
  EXPECT_EQ(raw.setData(3, raw.getData() + 1), 0);
  EXPECT_EQ(Content(raw), (Bytes{2, 3, 4}));
  EXPECT_EQ(raw.appendData(-1, nullptr), BIO_ERR_PARAM);
  // Length 0 empties the buffer and makes its data pointer null; a length with a null source gives
  // zeros.
  EXPECT_EQ(raw.setData(0, nullptr), 0);
  EXPECT_EQ(raw.getData(), nullptr);
  EXPECT_EQ(raw.setData(2, nullptr), 0);
  EXPECT_EQ(Content(raw), Bytes(2, 0));
}

TEST(RawData, BytesByIndex) {
  RawData empty;
  unsigned char b = 0;
  // An empty buffer answers BIO_ERR_NOT_INIT, not the parameter error that an out-of-range index
  // gives a filled one.
  EXPECT_EQ(empty.getByte(0, &b), BIO_ERR_NOT_INIT);
  EXPECT_EQ(empty.setByte(0, 1), BIO_ERR_NOT_INIT);

  const Bytes three = Counting(3);
  RawData raw(3, three.data());
  struct Case {
    long index;
    long rc;
  } cases[] = {{0, 0}, {2, 0}, {3, BIO_ERR_PARAM}, {-1, BIO_ERR_PARAM}, {LONG_MAX, BIO_ERR_PARAM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(raw.getByte(c.index, &b), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(b, three[static_cast<std::size_t>(c.index)]);
    }
    EXPECT_EQ(raw.setByte(c.index, 0x77), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(raw.getByte(c.index, &b), 0);
      EXPECT_EQ(b, 0x77);
    }
  }
  // A null output pointer is refused even for a valid index.
  EXPECT_EQ(raw.getByte(0, nullptr), BIO_ERR_PARAM);
}

TEST(RawData, SplitIntoParts) {
  // The expected sizes follow one rule: each part but the last gets ceil(len / parts) bytes and
  // the last gets the rest, refused when that rest is not positive. 10 in 3 is 4, 4, 2; 10 in 6
  // would be five parts of 2 and a last of 0; 12 in 5 would be four of 3 and a last of 0.
  struct Case {
    long len;
    long parts;
    std::vector<long> sizes;  // empty: refused with -3
  } cases[] = {
      {10, 3, {4, 4, 2}},
      {10, 4, {3, 3, 3, 1}},
      {10, 1, {10}},
      {10, 10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {720, 3, {240, 240, 240}},
      {7, 2, {4, 3}},
      // The last part would get nothing, or less.
      {10, 6, {}},
      {10, 7, {}},
      {12, 5, {}},
      {3, 5, {}},
      {10, 11, {}},
      {10, LONG_MAX, {}},
      {10, 0, {}},
      {10, -2, {}},
      {0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " bytes in " + std::to_string(c.parts));
    const Bytes bytes = Counting(c.len);
    RawData raw(c.len, bytes.data());
    // Refused splits keep the parts already there.
    if (c.len >= 2) {
      // Content of 2 bytes or more starts cut in two, so a refused split is compared against a
      // real cut rather than the default single part.
      ASSERT_EQ(raw.setNumDataParts(2), 0);
    }
    const std::vector<long> before = Parts(raw);
    EXPECT_EQ(raw.setNumDataParts(c.parts), c.sizes.empty() ? long{BIO_ERR_PARAM} : 0L);
    EXPECT_EQ(Parts(raw), c.sizes.empty() ? before : c.sizes);
    EXPECT_EQ(raw.getNumDataParts(), static_cast<long>(c.sizes.empty() ? before.size() : c.sizes.size()));
  }
}

TEST(RawData, SplitByMaximumPartSize) {
  // The expected sizes match ceil(len / max) parts cut as setNumDataParts cuts them: 720 by 100
  // gives 8 parts of 90, not seven of 100 and one of 20; 10 by 4 gives 3 parts, 4, 4, 2.
  struct Case {
    long len;
    long max;
    std::vector<long> sizes;  // empty: refused with -3
  } cases[] = {
      {10, 4, {4, 4, 2}},
      {10, 10, {10}},
      {10, 100, {10}},
      {10, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {720, 100, {90, 90, 90, 90, 90, 90, 90, 90}},
      {10, 0, {}},
      {10, -1, {}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " bytes, parts up to " + std::to_string(c.max));
    const Bytes bytes = Counting(c.len);
    RawData raw(c.len, bytes.data());
    EXPECT_EQ(raw.setMaxDataPart(c.max), c.sizes.empty() ? long{BIO_ERR_PARAM} : 0L);
    if (!c.sizes.empty()) {
      EXPECT_EQ(Parts(raw), c.sizes);
    }
  }
}

TEST(RawData, PartsAreCopiedOrPointedInto) {
  const Bytes ten = Counting(10);
  RawData raw(10, ten.data());
  ASSERT_EQ(raw.setNumDataParts(3), 0);
  RawData* part = nullptr;
  // The return value is the part's size (2, the last of 4, 4, 2), and the RawData form hands back
  // a new object the caller owns.
  EXPECT_EQ(raw.getDataPart(2, &part), 2);
  std::unique_ptr<RawData> owned(part);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(Content(*part), (Bytes{9, 10}));
  EXPECT_NE(part->getData(), raw.getData() + 8) << "a copy";

  // The output pointers start non-null, so the checks can see that a refused index resets them to
  // null.
  unsigned char* pointer = reinterpret_cast<unsigned char*>(&raw);
  EXPECT_EQ(raw.getDataPart(3, &pointer), BIO_ERR_PARAM);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(raw.getDataPart(-1, &pointer), BIO_ERR_PARAM);
  RawData* none = &raw;
  EXPECT_EQ(raw.getDataPart(3, &none), BIO_ERR_PARAM);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(raw.getDataPart(0, static_cast<unsigned char**>(nullptr)), BIO_ERR_PARAM);

  // A change of content drops the old cut: no part may reach past the bytes.
  ASSERT_EQ(raw.setData(4, ten.data()), 0);
  EXPECT_EQ(raw.getNumDataParts(), 1);
  EXPECT_EQ(raw.getDataPart(2, &pointer), BIO_ERR_PARAM);
  EXPECT_EQ(Parts(raw), (std::vector<long>{4}));
  ASSERT_EQ(raw.setNumDataParts(2), 0);
  ASSERT_EQ(raw.appendData(1, ten.data()), 0);
  // An append drops the two-part cut as well: 4 + 1 bytes come back as one part of 5.
  EXPECT_EQ(Parts(raw), (std::vector<long>{5}));

  // Copies keep the cut.
  ASSERT_EQ(raw.setNumDataParts(2), 0);
  RawData copy(raw);
  // 5 bytes in 2 parts give 3 and 2.
  EXPECT_EQ(Parts(copy), (std::vector<long>{3, 2}));
  RawData assigned;
  assigned = raw;
  EXPECT_EQ(Parts(assigned), (std::vector<long>{3, 2}));
}

TEST(RawData, PreciseForms) {
  const Bytes ref = Counting(192);
  ReferenceDataPrecise reference(192, ref.data());
  // The Precise reference form is cut in two at construction (192 into 96 and 96) and accepts only
  // 2 or 3 parts afterwards.
  EXPECT_EQ(Parts(reference), (std::vector<long>{96, 96}));
  struct Case {
    long parts;
    long rc;
  } cases[] = {{3, 0}, {2, 0}, {1, BIO_ERR_PARAM}, {4, BIO_ERR_PARAM}, {0, BIO_ERR_PARAM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    EXPECT_EQ(reference.setNumDataParts(c.parts), c.rc);
  }
  EXPECT_EQ(reference.getNumDataParts(), 2);
  // Through the virtual slot: 192 / 50 would be 4 parts.
  EXPECT_EQ(reference.setMaxDataPart(50), BIO_ERR_PARAM);
  EXPECT_EQ(reference.getNumDataParts(), 2);
  // 64 gives ceil(192 / 64) = 3 parts, which the reference form allows.
  EXPECT_EQ(reference.setMaxDataPart(64), 0);
  EXPECT_EQ(Parts(reference), (std::vector<long>{64, 64, 64}));
  RawData& asRaw = reference;
  // The part-count limit also holds through a base-class reference and in a copy.
  EXPECT_EQ(asRaw.setNumDataParts(1), BIO_ERR_PARAM);
  ReferenceDataPrecise copy(reference);
  EXPECT_EQ(copy.setNumDataParts(5), BIO_ERR_PARAM);
  // Too short for two parts: one.
  EXPECT_EQ(ReferenceDataPrecise(1, ref.data()).getNumDataParts(), 1);
  // 3 bytes split 2 and 1. One byte cannot make two parts and stays whole, as does a length-only
  // construction of 40 zero bytes.
  EXPECT_EQ(ReferenceDataPrecise(3, ref.data()).getNumDataParts(), 2);
  EXPECT_EQ(ReferenceDataPrecise(40).getNumDataParts(), 1);

  const Bytes record = Counting(720);
  VerificationDataPrecise verification(720, record.data());
  // The Precise verification form is cut in three: 720 into 240 each, 5 into 2, 2, 1; 2 bytes
  // cannot make three parts and stay one.
  EXPECT_EQ(Parts(verification), (std::vector<long>{240, 240, 240}));
  EXPECT_EQ(VerificationDataPrecise(2, record.data()).getNumDataParts(), 1);
  // 4 bytes would be 2, 2 and nothing.
  EXPECT_EQ(VerificationDataPrecise(4, record.data()).getNumDataParts(), 1);
  EXPECT_EQ(VerificationDataPrecise(5, record.data()).getNumDataParts(), 3);
  // Plain forms are not cut.
  EXPECT_EQ(VerificationData(720, record.data()).getNumDataParts(), 1);
  EXPECT_EQ(ReferenceData(192, ref.data()).getNumDataParts(), 1);
  EXPECT_EQ(Content(ConfigurationData(6, record.data())), Counting(6));
}

// ---------------------------------------------------------------- files

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link's own mode rather than its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RawDataFile, RoundTripOwnerOnly) {
  vexa::test::TempDir dir("vexa-biodata");
  const Bytes bytes = Counting(198);
  ReferenceData reference(198, bytes.data());
  const std::string path = dir / "template.bin";
  // With umask 0, the 0600 mode can only come from the write itself, not from the process mask.
  const mode_t oldMask = ::umask(0);
  const long written = reference.writeBinaryFile(path.c_str());
  ::umask(oldMask);
  ASSERT_EQ(written, 0);
  EXPECT_EQ(ModeOf(path), 0600u);

  ReferenceData back;
  ASSERT_EQ(back.readBinaryFile(path.c_str()), 0);
  EXPECT_EQ(Content(back), bytes);

  // An existing file with wider access is truncated and narrowed.
  const std::string wide = dir / "wide.bin";
  std::ofstream(wide) << "a much longer text that was there before";
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  ASSERT_EQ(RawData(3, bytes.data()).writeBinaryFile(wide.c_str()), 0);
  EXPECT_EQ(ModeOf(wide), 0600u);
  // Only the 3 new bytes remain, so the longer old content was truncated.
  EXPECT_EQ(FileText(wide), std::string("\x01\x02\x03"));

  // Empty both ways.
  const std::string empty = dir / "empty.bin";
  // Writing empty content makes an empty file, and reading it empties a 5-byte buffer.
  ASSERT_EQ(RawData().writeBinaryFile(empty.c_str()), 0);
  RawData none(5);
  ASSERT_EQ(none.readBinaryFile(empty.c_str()), 0);
  EXPECT_EQ(none.getLen(), 0);
}

TEST(RawDataFile, RefusedPaths) {
  vexa::test::TempDir dir("vexa-biodata");
  const Bytes bytes = Counting(16);
  RawData raw(16, bytes.data());
  const std::string target = dir / "target";
  std::ofstream(target) << "old";
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big";
  {
    std::ofstream out(big, std::ios::binary);
    // One byte over RawData::kMaxFileSize, which the read must refuse; most, at exactly the limit,
    // must be accepted.
    out << std::string(static_cast<std::size_t>(RawData::kMaxFileSize) + 1, 'x');
  }
  const std::string most = dir / "most";
  {
    std::ofstream out(most, std::ios::binary);
    out << std::string(static_cast<std::size_t>(RawData::kMaxFileSize), 'y');
  }

  struct Case {
    const char* what;
    std::string path;
    long write;
    long read;
  } cases[] = {
      {"link to a file", link, BIO_ERR_FILE_NOT_FOUND, BIO_ERR_FILE_NOT_FOUND},
      {"dangling link", dangling, BIO_ERR_FILE_NOT_FOUND, BIO_ERR_FILE_NOT_FOUND},
      {"missing", dir / "missing", 0, BIO_ERR_FILE_NOT_FOUND},
      {"missing folder", dir / "no/such", BIO_ERR_FILE_NOT_FOUND, BIO_ERR_FILE_NOT_FOUND},
      {"folder", dir.str(), BIO_ERR_FILE_NOT_FOUND, BIO_ERR_FILE_FORMAT},
      {"fifo without reader", fifo, BIO_ERR_FILE_NOT_FOUND, BIO_ERR_FILE_FORMAT},
      {"over 1 MiB", big, 0, BIO_ERR_FILE_FORMAT},
      {"empty path", "", BIO_ERR_PARAM, BIO_ERR_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read first: a write may create the file.
    RawData kept(3, bytes.data());
    // Links fail both ways even when their target exists. Reading a folder or a FIFO is a format
    // error, while writing them reports not found; a missing file can be written but not read.
    EXPECT_EQ(kept.readBinaryFile(c.path.c_str()), c.read);
    EXPECT_EQ(Content(kept), Counting(3)) << "a refused read keeps the content";
    if (c.path != big) {
      EXPECT_EQ(raw.writeBinaryFile(c.path.c_str()), c.write);
    }
  }
  // The dangling link's write did not create the file it points to.
  EXPECT_EQ(FileText(target), "old") << "the link's target is untouched";
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(raw.writeBinaryFile(nullptr), BIO_ERR_PARAM);
  EXPECT_EQ(raw.readBinaryFile(nullptr), BIO_ERR_PARAM);

  RawData full;
  EXPECT_EQ(full.readBinaryFile(most.c_str()), 0);
  // Exactly kMaxFileSize bytes is accepted: the limit is inclusive.
  EXPECT_EQ(full.getLen(), RawData::kMaxFileSize);
}

TEST(RawDataFile, ShortWriteIsReported) {
  vexa::test::TempDir dir("vexa-biodata");
  const std::string path = dir / "short.bin";
  const Bytes bytes = Counting(200);
  // In a child: the file size limit stops the write after 100 bytes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {100, 100};
    // Exit status 99 stands apart from any negated status code, so a failed setrlimit fails the
    // check below.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(99);
    const long rc = RawData(200, bytes.data()).writeBinaryFile(path.c_str());
    ::_exit(static_cast<int>(-rc));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Negating WEXITSTATUS undoes the child's negation: a short write must report
  // BIO_ERR_FILE_FORMAT, not success.
  EXPECT_EQ(-WEXITSTATUS(status), BIO_ERR_FILE_FORMAT);
}

// ---------------------------------------------------------------- strings

TEST(StringList, BuffersByIndex) {
  // Slots start null, and indexes outside 0 to 2 give null too; allocating outside that range is
  // refused.
  StringList list(3);
  EXPECT_EQ(list.getLength(), 3);
  for (long i = 0; i < 3; ++i) EXPECT_EQ(list.getString(i), nullptr);
  EXPECT_EQ(list.getString(3), nullptr);
  EXPECT_EQ(list.getString(-1), nullptr);
  EXPECT_EQ(list.allocateString(3, 10), BIO_ERR_PARAM);
  EXPECT_EQ(list.allocateString(-1, 10), BIO_ERR_PARAM);

  ASSERT_EQ(list.allocateString(1, 97), 0);
  char* name = list.getString(1);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(list.getStringSize(1), 97);
  EXPECT_EQ(std::string(name), "") << "a new buffer is zeroed";
  // The buffer is zeroed, so copying at most 96 characters into 97 bytes keeps the last byte as a
  // terminator.
  std::strncpy(name, "Simulated sensor", 96);

  StringList copy(list);
  // Changing the copy's first character leaves the original alone, so a copy holds its own
  // buffers.
  copy.getString(1)[0] = 's';
  EXPECT_EQ(std::string(list.getString(1)), "Simulated sensor");
  EXPECT_EQ(std::string(copy.getString(1)), "simulated sensor");

  // Size 0 sets the slot back to null, and a negative count makes an empty list.
  ASSERT_EQ(list.allocateString(1, 0), 0);
  EXPECT_EQ(list.getString(1), nullptr);
  EXPECT_EQ(StringList(-2).getLength(), 0);
  EXPECT_EQ(StringList(0).getString(0), nullptr);
}

// ---------------------------------------------------------------- texts

TEST(BioErrors, TextsOfTheCodes) {
  EXPECT_EQ(getBioLibVersion(), 4);
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {BIO_ERR_NO_DEVICE, "Can't find biometric reader device"},
      {BIO_ERR_MEMORY, "Can't allocate memory"},
      {BIO_ERR_USER_BREAK, "User break"},
      {BIO_ERR_FILE_NOT_FOUND, "File not found"},
      {BIO_ERR_NOT_AVAILABLE, "Functionality currently not available"},
      {BIO_ERR_TAG_SECOND_BYTE, "Invalid second byte of tag"},
      {BIO_ERR_LEN_INVALID, "Length byte invalid"},
      {BIO_ERR_SUBTAG_NOT_UNIQUE, "Sub tags must be unique"},
      {BIO_ERR_TIMEOUT, "Timeout occured"},
      {-24, "Unknown error value, no description available"},
      {1, "Unknown error value, no description available"},
      {LONG_MIN, "Unknown error value, no description available"},
      {LONG_MAX, "Unknown error value, no description available"},
  };
  // Codes without a text, including positive ones and both extremes of long, fall back to one
  // fixed message.
  for (const auto& c : cases) EXPECT_STREQ(getErrorText(c.code), c.text) << c.code;
}

}  // namespace
