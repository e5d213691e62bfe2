// A certificate store folder on disk: one DER file per certificate, named from
// its SHA-1 thumbprint only ("<40 hex digits>.cer", duplicates added with
// CERT_STORE_ADD_ALWAYS "<40 hex digits>.<n>.cer"), and beside it the
// certificate's properties file ("<same base>.props"). Every change is written
// to a temporary file in the folder, synced and renamed into place while the
// folder's lock file ".lock" is held exclusively (flock); readers hold it
// shared, so they never see a certificate without its properties.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cert/cert_object.h"

namespace vexa::capicert {

struct FolderEntry {
  std::string base;  // file name without ".cer"
  std::shared_ptr<const CertData> data;
  Properties props;
};

class StoreFolder {
 public:
  // shared: a folder other users read (the machine's), 0755 and 0644 files,
  // else 0700 and 0600.
  StoreFolder(std::string path, bool shared) : m_path(std::move(path)), m_shared(shared) {}

  const std::string& path() const noexcept { return m_path; }

  // Every readable certificate of the folder, in file-name order (files that are
  // not certificates are skipped). A missing folder holds none.
  // Certificates already parsed (by base name) are taken from known instead of
  // being read again: a base name always holds the same certificate.
  std::vector<FolderEntry> Load(
      const std::map<std::string, std::shared_ptr<const CertData>>& known = {}) const;

  // Adds under the folder's lock. existingElsewhere: the certificate is also in
  // another folder of the same view. Returns the base name of the stored entry
  // and its properties (USE_EXISTING merges into the existing one's).
  // CRYPT_E_EXISTS for ADD_NEW when it is there.
  FolderEntry Add(const std::shared_ptr<const CertData>& data, const Properties& props, DWORD disposition,
                  bool existingElsewhere) const;

  // True when the folder holds the certificate of that SHA-1 thumbprint.
  bool Holds(const std::array<BYTE, 20>& sha1) const;

  // Rewrites the properties of an entry (nothing when the entry is gone).
  void WriteProperties(const std::string& base, const Properties& props) const;

  // Removes an entry. CRYPT_E_NOT_FOUND when it is not there.
  void Delete(const std::string& base) const;

  // True for a base name this folder may hold ("<40 hex>" or "<40 hex>.<n>").
  static bool ValidBase(const std::string& base) noexcept;

 private:
  std::string m_path;
  bool m_shared;
};

// The folder of a system store: location CERT_SYSTEM_STORE_CURRENT_USER or
// _LOCAL_MACHINE, and a store name made only of letters and digits (any case;
// kept upper case). Throws CapiError for another name or location.
std::string SystemStoreFolder(DWORD location, const std::string& name);
// Where the user's and the machine's stores are (overridable by environment).
std::string UserStoreBase();
std::string MachineStoreBase();

}  // namespace vexa::capicert
