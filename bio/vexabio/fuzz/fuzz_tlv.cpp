// Fuzz target: the TLV parsers (primitive element, constructed element,
// biometric information template) never read outside their input, and what
// they accept encodes back to exactly the bytes they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vexa/bio/biometric_info.h"
#include "vexa/bio/raw_data.h"
#include "vexa/bio/tlv.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Bytes the element took from its input: tag, one length byte, value.
long EncodedSize(const TaggedData& element) { return element.getTagSize() + 1 + element.getLen(); }

// A parsed element encodes back to the bytes it came from, and that encoding
// parses again to the same.
// Every parsed element and list can be encoded (its lengths came from single
// length bytes); a template may lack its mandatory elements.
template <class T>
void RoundTrip(const T& element, const unsigned char* in, long len, bool mustEncode) {
  RawData* raw = nullptr;
  const long got = element.toRawData(&raw);
  std::unique_ptr<RawData> owned(raw);
  Check(!mustEncode || got > 0);
  if (got <= 0) {
    Check(raw == nullptr);
    return;
  }
  Check(raw != nullptr && raw->getLen() == got && got == EncodedSize(element) && got <= len);
  Check(std::memcmp(raw->getData(), in, static_cast<std::size_t>(got)) == 0);
  T again(raw->getLen(), raw->getData());
  Check(again.getTag() == element.getTag() && again.getLen() == element.getLen());
}

// Walks a list's elements and reads each the ways a caller would.
void Walk(const TagList& list, int depth) {
  Check(depth < 200);
  for (long i = 0; i < list.getNumSubTlvs(); ++i) {
    TaggedData* sub = nullptr;
    Check(list.getSubTlvByIndex(i, &sub) == 0 && sub != nullptr);
    TaggedData* same = nullptr;
    Check(list.getSubTlvByTag(sub->getTag(), &same) == 0 && same == sub);
    long number = 0;
    (void)sub->getValue(&number);
    unsigned char b = 0;
    if (sub->getLen() > 0) Check(sub->getValue(sub->getLen() - 1, &b) == 0);
    Check(sub->getValue(static_cast<int>(sub->getLen()), &b) != 0);
    RawData* value = nullptr;
    if (sub->getValue(&value) == 0) {
      Check(value != nullptr && value->getLen() == sub->getLen());
      // Cutting the value into parts never gives an empty or overlapping one.
      if (value->getLen() > 0 && value->setNumDataParts(1 + number % 7) == 0) {
        long total = 0;
        for (long p = 0; p < value->getNumDataParts(); ++p) {
          unsigned char* part = nullptr;
          const long size = value->getDataPart(p, &part);
          Check(size > 0 && part == value->getData() + total);
          total += size;
        }
        Check(total == value->getLen());
      }
    }
    delete value;
    if (const auto* inner = dynamic_cast<const TagList*>(sub)) Walk(*inner, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A copy of exactly the input, so that any read past it is caught.
  std::unique_ptr<unsigned char[]> in(new unsigned char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(in.get(), data, size);
  const long len = static_cast<long>(size);

  TaggedData primitive(len, in.get());
  if (primitive.getTag() != -1) {
    Check(EncodedSize(primitive) == len);
    RoundTrip(primitive, in.get(), len, true);
  } else {
    Check(primitive.getLen() == 0);
  }

  TagList list(len, in.get());
  if (list.getTag() != -1) {
    Walk(list, 0);
    RoundTrip(list, in.get(), len, true);
    TagList copy(list);
    Check(copy.getLen() == list.getLen());
  } else {
    Check(list.getNumSubTlvs() == 0);
  }

  BiometricInfo info(len, in.get());
  if (info.getTag() != -1) {
    Check(info.getTag() == 0x7F60);
    long number = 0;
    RawData* raw = nullptr;
    (void)info.getAlgorithmId(&number);
    (void)info.getRefId(&number);
    (void)info.getType(&number);
    (void)info.getSubType(&number);
    for (auto getter : {&BiometricInfo::getUser, &BiometricInfo::getAID, &BiometricInfo::getVersion,
                        &BiometricInfo::getPropData}) {
      raw = nullptr;
      if ((info.*getter)(&raw) == 0) Check(raw != nullptr);
      delete raw;
    }
    RoundTrip(info, in.get(), len, false);
    // Setting elements on what was read: refused or added, never replaced.
    BiometricInfo copy(info);
    if (copy.setType(8) == 0) Check(copy.getType(&number) == 0 && number == 8);
    (void)copy.setPropData(len, in.get());
    RawData* encoded = nullptr;
    const long got = copy.toRawData(&encoded);
    Check((got > 0) == (encoded != nullptr));
    delete encoded;
  }
  return 0;
}
