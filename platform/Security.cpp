/*
 * Fills in descriptors and turns the security attributes of a new mailslot into who may write to
 * it. No attributes, no descriptor or no DACL means the maker and the administrator; a present but
 * null DACL means everyone; a real DACL is refused. Every call checks the descriptor's revision
 * first.
 */
#include "platform/Security.h"

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
  if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
    // A null descriptor reports a bad parameter; a wrong revision reports an unknown revision.
    SetLastError(descriptor ? ERROR_UNKNOWN_REVISION : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *descriptor = SECURITY_DESCRIPTOR();
  descriptor->revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, ACL* dacl,
                               BOOL /*daclDefaulted*/) {
  if (!descriptor || descriptor->revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  descriptor->daclPresent = daclPresent != FALSE;
  // A DACL passed with daclPresent FALSE is dropped, so dacl is non-null only when present.
  descriptor->dacl = daclPresent ? dacl : nullptr;
  return TRUE;
}

namespace platform {

BOOL WritersOf(const SECURITY_ATTRIBUTES* attributes, eWriters& writers) {
  writers = eWriters::kMakerAndAdministrator;
  if (!attributes || !attributes->lpSecurityDescriptor) return TRUE;
  const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if (descriptor->revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  if (!descriptor->daclPresent) return TRUE;
  // A present, non-null list is refused, not read.
  if (descriptor->dacl) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  writers = eWriters::kEveryone;
  return TRUE;
}

}  // namespace platform
