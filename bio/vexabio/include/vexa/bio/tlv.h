// The biometric library's TLV codec: TaggedData (a primitive element) and
// TagList (a constructed element holding sub-elements).
//
// Tags: one byte, or two bytes when the low five bits of the first byte are all
// set (the second byte has bit 7 clear), held as an integer with the first byte
// high (0x7F60). A tag is constructed when bit 0x20 of its first byte is set.
// Tag -1: no valid tag (a refused tag on a new object, a failed parse).
//
// Lengths: one byte. Every value written by toRawData or getValue is at most
// 255 bytes long, for elements and for each sub-element; a longer one is
// refused with BIO_ERR_LEN_INVALID (-18), since no reader of ours could read it
// back.
//
// Every operation returns a status (0, or a length where said; a negative
// BIO_ERR_* code otherwise); nothing throws out of these classes.
#pragma once

#include <memory>
#include <vector>

#include "vexa/bio/raw_data.h"
#include "vexa/platform/export.h"

class VEXA_API TaggedData {
 protected:
  // The first virtual operation. Reads the length byte at the parse position;
  // remaining counts the bytes from the parse position to the end of what is
  // being parsed. Returns the length, or -17 when no byte remains, -18 when the
  // length does not fit what remains (a primitive element: it must be exactly
  // the bytes after the length byte; a constructed one: no more than the bytes
  // after it).
  virtual long parseLen(long remaining) noexcept;

 public:
  TaggedData() noexcept;
  // A tag that setTag refuses leaves tag -1.
  explicit TaggedData(long tag) noexcept;
  // tag with an integer value: the shortest big-endian form of the number's
  // low 32 bits (1 byte below 0x100, 2 below 0x10000, 3 below 0x1000000, else
  // 4; a negative number takes 4). Write a literal 0 value as 0L.
  TaggedData(long tag, long value) noexcept;
  // tag with a copy of len value bytes.
  TaggedData(long tag, long len, const unsigned char* value) noexcept;
  // Parses one encoded element (tag, one length byte, value); see parseString.
  TaggedData(long len, const unsigned char* encoded) noexcept;
  TaggedData(const TaggedData& other) noexcept;
  TaggedData& operator=(const TaggedData& other) noexcept;

  // Virtual operations, in this order (after parseLen above).
  // Parses one encoded primitive element from len bytes: at least 2 bytes
  // (-3), the tag (-16 for a bad or missing second byte; -17 when no byte
  // follows it), one length byte equal to the bytes after it (-18), a
  // primitive tag (-15). On failure the element is left with tag -1 and an
  // empty value.
  virtual long parseString(long len, const unsigned char* encoded) noexcept;
  // Length of the value.
  virtual long getLen() const noexcept;
  // -14 for a tag above 0xFFFF, negative or malformed, -16 for a second byte
  // with bit 7 set, -15 for a constructed tag. A refused tag keeps the old one.
  virtual long setTag(long tag) noexcept;
  // The value byte at index into *b: -3 when index is not below the length or
  // b is null.
  virtual long getValue(int index, unsigned char* b) const noexcept;
  // The value read as a big-endian integer of 1 to 4 bytes; 4 bytes are
  // sign-extended from bit 31 (FF FF FF FF reads -1). -3 for another length
  // or value null.
  virtual long getValue(long* value) const noexcept;
  // A NEW RawData holding a copy of the value (owned by the caller, delete
  // it). -3 when value is null (*value null on failure).
  virtual long getValue(RawData** value) const noexcept;
  // Copies the value into buffer, which must hold getLen() bytes. -3 when
  // buffer is null.
  virtual long getValue(unsigned char* buffer) const noexcept;
  // Replaces the value with a copy of len bytes (value null: len zeroed
  // bytes). -3 for a negative length.
  virtual long setValue(long len, const unsigned char* value) noexcept;
  virtual ~TaggedData();

  long getTag() const noexcept;
  // Bytes of the tag: 1 or 2 (1 for tag -1).
  long getTagSize() const noexcept;
  // Bytes of the length as the encoding would write it: 1 up to 255, then 2,
  // 3 or 4 (such elements are refused when encoding, see the top).
  long getLenSize() const noexcept;
  // A NEW RawData with the whole encoding (tag, length, value), owned by the
  // caller; returns its length. 0 with *encoded null when the tag is -1; -3
  // when encoded is null; -18 when any value inside is over 255 bytes, the
  // codes of TagList::getValue, or the element's own check (BiometricInfo:
  // -19), with *encoded null.
  long toRawData(RawData** encoded) const noexcept;

  // True when tag's first byte has bit 0x20 clear.
  static bool isTagPrimitive(long tag) noexcept;

 protected:
  // Reads a tag at the parse position from at most remaining bytes and moves
  // past it; returns the tag, or -16 for a bad or missing second byte, -17
  // when no byte remains.
  long parseTag(long remaining) noexcept;
  // Checks a tag's form (range, two-byte rule, second byte): 0 or -14, -16.
  static long checkTagForm(long tag) noexcept;

  long m_tag = -1;                                // the tag, -1 when none
  RawData m_value;                                // the value (primitive elements)
  const unsigned char* m_parsePos = nullptr;      // cursor while parsing
};

// A constructed element: its value is the concatenation of the encodings of its
// sub-elements, in insertion order. Sub-element tags are unique within a list.
class VEXA_API TagList : public TaggedData {
 protected:
  long parseLen(long remaining) noexcept override;

 public:
  TagList() noexcept;
  // A tag that setTag refuses leaves tag -1.
  explicit TagList(long tag) noexcept;
  // tag, with len encoded value bytes parsed as its sub-elements (see
  // parseString); on failure tag -1 and no sub-elements.
  TagList(long tag, long len, const unsigned char* value) noexcept;
  // A deep copy of element when it is a TagList (a constructed element);
  // otherwise tag -1 and no sub-elements.
  explicit TagList(const TaggedData* element) noexcept;
  // Parses one encoded constructed element; see parseString.
  TagList(long len, const unsigned char* encoded) noexcept;
  TagList(const TagList& other) noexcept;
  TagList& operator=(const TagList& other) noexcept;

  using TaggedData::getValue;

  // Parses one encoded constructed element from len bytes: the tag (-16,
  // -17), one length byte no larger than the bytes after it (-18; trailing
  // bytes after the element are ignored), a constructed tag (-15), then the
  // value cut into sub-elements, each a tag and one length byte no larger than
  // what remains of its parent's value (-17, -18); a constructed sub-element is
  // parsed as a TagList, a primitive one as a TaggedData; a sub-tag repeated
  // among its siblings gives -20. Fewer than 2 bytes: -3. On failure all
  // sub-elements are dropped and the tag is -1.
  long parseString(long len, const unsigned char* encoded) noexcept override;
  // Length of the value: the sum of the encoded sizes of the sub-elements.
  long getLen() const noexcept override;
  // As TaggedData::setTag, but a primitive tag is refused with -15.
  long setTag(long tag) noexcept override;
  // The byte at index of the encoded value (-3 outside, or when the value
  // cannot be encoded).
  long getValue(int index, unsigned char* b) const noexcept override;
  // A NEW RawData holding the encoded value (owned by the caller). -3 when
  // value is null; -18 when a value inside is over 255 bytes, -20 when two
  // sibling elements have the same tag, -3 when one has tag -1 (changed
  // through a pointer into the list); *value null then.
  long getValue(RawData** value) const noexcept override;
  // Writes the encoded value into buffer, which must hold getLen() bytes. -3
  // when buffer is null, the other codes as above (nothing written).
  long getValue(unsigned char* buffer) const noexcept override;
  ~TagList() override;

  // Appends element and takes ownership of it on success (0). element must be
  // a new object of the caller's, owned by no other list. -3 when it is null,
  // has tag -1, is already in this list, or is this list or holds it (a list
  // inside itself); -20 when its tag is already among the sub-elements. On
  // failure the caller still owns element.
  long insertSubTlv(TaggedData* element) noexcept;
  // Removes the sub-element with tag. removed null: it is deleted; otherwise
  // *removed receives it and the caller owns it. -19 when there is none.
  long removeSubTlvByTag(long tag, TaggedData** removed = nullptr) noexcept;
  long getNumSubTlvs() const noexcept;
  // *element = the sub-element at index i, in insertion order: a pointer INTO
  // the list (not owned; valid until the list changes or is deleted). -3 when
  // i is outside the list or element is null.
  long getSubTlvByIndex(long i, TaggedData** element) const noexcept;
  // *element = the sub-element with tag: a pointer INTO the list, as above. -19
  // when there is none (*element null), -3 when element is null.
  long getSubTlvByTag(long tag, TaggedData** element) const noexcept;
  // The value of the sub-element with tag, as getValue(long*) / getValue(RawData**)
  // of that element (the RawData is NEW, owned by the caller). -19 when
  // there is none.
  long getValueOfSubTlv(long tag, long* value) const noexcept;
  long getValueOfSubTlv(long tag, RawData** value) const noexcept;

 protected:
  // The encoded value (getLen() bytes) into out; the codes of getValue.
  long encodeValue(vexa::SecureBytes& out) const;
  // Cuts len encoded bytes into sub-elements (recursively); returns 0 or the
  // error, leaving the parsed sub-elements in place (the caller drops them).
  long parseSubElements(long len, const unsigned char* value);
  // Deep copies of other's sub-elements.
  static std::vector<std::unique_ptr<TaggedData>> copySubElements(const TagList& other);

  std::vector<std::unique_ptr<TaggedData>> m_subs;  // sub-elements, insertion order
};
