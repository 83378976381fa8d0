#pragma once
// Security descriptors as the objects of this layer honour them. An object made without a
// descriptor, or with one whose access list (DACL) is not present, gets the default security: only
// its maker, the service's user and the administrator may open it for writing. A present access
// list that is null grants every user. Lists with entries are not read here; an object offered
// one is not made.
#include "platform/Errors.h"

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

// An access list with entries; this layer makes none.
struct ACL;

struct SECURITY_DESCRIPTOR {
  BYTE revision = 0;  // SECURITY_DESCRIPTOR_REVISION once initialised
  bool daclPresent = false;
  ACL* dacl = nullptr;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;  // a SECURITY_DESCRIPTOR, or null for the default security
  // Accepted, never granted: programs started here inherit no handle of their parent.
  BOOL bInheritHandle;
};

// A descriptor with no access list: FALSE with 1305 for a revision other than 1.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
// Sets whether the descriptor carries an access list, and which (null: every user). FALSE with
// 1338 for a descriptor that was not initialised.
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL daclPresent, ACL* dacl,
                               BOOL daclDefaulted);

namespace platform {

// Who may open an object for writing, as its security attributes say.
enum class eWriters { kMakerAndAdministrator, kEveryone };

// FALSE with 1338 for a descriptor that was not initialised, 50 for an access list with entries.
BOOL WritersOf(const SECURITY_ATTRIBUTES* attributes, eWriters& writers);

}  // namespace platform
