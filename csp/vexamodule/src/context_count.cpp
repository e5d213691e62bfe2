// The contexts count shared by the processes that load the provider.
#include "context_count.h"

#include <unistd.h>

#include <atomic>

#include "vexa/platform/no_destructor.h"
#include "vexa/platform/shared_segment.h"
#include "vexa/platform/trace.h"

namespace vexa::csp {

namespace {
// Created on first use behind NoDestructor and never destroyed, so Close can still reach it
// however late it runs.
detail::SharedSegment& Segment() {
  static NoDestructor<detail::SharedSegment> segment;
  return *segment;
}
}  // namespace

ContextCount& ContextCount::Get() {
  static NoDestructor<ContextCount> count;
  return *count;
}

void ContextCount::Open(const std::string& name) {
  detail::SharedSegment& seg = Segment();
  // The user id goes into the object name, so processes of different users count apart. The block
  // is one 32-bit counter, and the initialiser leaves a new block as the segment makes it.
  const auto r = seg.Open(detail::PosixObjectName(name, ::getuid()), sizeof(std::uint32_t), [](std::span<BYTE>) {});
  if (r == detail::SharedSegment::OpenResult::Created || r == detail::SharedSegment::OpenResult::Opened) {
    m_shared = reinterpret_cast<std::uint32_t*>(seg.Bytes().data());
  } else {
    Trace(1, "the shared contexts count cannot be mapped: this process counts its own\n");
  }
}

void ContextCount::Close() {
  while (m_own > 0) Sub();
  m_shared = nullptr;
  Segment().Close();
}

void ContextCount::Add() {
  ++m_own;
  // Other processes change the same word, so the shared count is touched only through atomic_ref.
  // m_own stays per process.
  if (m_shared) std::atomic_ref<std::uint32_t>(*m_shared).fetch_add(1);
  else ++m_local;
}

void ContextCount::Sub() {
  // A Sub without a matching Add is ignored, so this process never takes the shared count below
  // what it added.
  if (m_own == 0) return;
  --m_own;
  if (m_shared) std::atomic_ref<std::uint32_t>(*m_shared).fetch_sub(1);
  else --m_local;
}

std::uint32_t ContextCount::Total() const {
  return m_shared ? std::atomic_ref<std::uint32_t>(*m_shared).load() : m_local;
}

}  // namespace vexa::csp
