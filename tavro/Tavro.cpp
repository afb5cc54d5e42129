// The library's calls: a table of open links by handle.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Link.h"
#include "LinkString.h"
#include "Tavro.h"

namespace {

constexpr int kMaxLinks = 256;

// Guards g_links. It is held just long enough to look up, reserve or clear a slot, not while a
// link opens, closes or moves data.
std::mutex g_tableLock;
// The index is the handle; an empty pointer is a free slot.
std::shared_ptr<tavro::Link> g_links[kMaxLinks];

// Why the calling thread's last Vopen failed (Verror with a negative handle).
thread_local int t_openCode = 0;
thread_local char t_openText[256] = "";

// Returns a shared pointer of its own, so the link stays alive for the running call even if
// another thread closes the handle meanwhile. Null for a handle out of range or not open.
std::shared_ptr<tavro::Link> Find(int handle) {
  if (handle < 0 || handle >= kMaxLinks) return nullptr;
  std::lock_guard<std::mutex> g(g_tableLock);
  return g_links[handle];
}

// Records the failure for the calling thread and hands the code back for Vopen to return. Text
// beyond 255 characters is cut.
int OpenFailed(int code, const std::string& text) {
  t_openCode = code;
  snprintf(t_openText, sizeof t_openText, "%s", text.c_str());
  return code;
}

}  // namespace

// Parses, turns away link kinds Linux does not have, reserves a slot, then opens the link into it.
// A failure on any of these paths goes through OpenFailed, so Verror with a negative handle can
// explain it on the same thread.
int Vopen(const char* link) {
  tavro::LinkSpec spec;
  std::string error;
  if (!link) return OpenFailed(V_ERR_LINKSTR, "no link string");
  if (!tavro::ParseLink(link, &spec, &error)) return OpenFailed(V_ERR_LINKSTR, "link string: " + error);
  if (spec.unavailable == "TAPI")
    return OpenFailed(V_ERR_UNAVAILABLE, "TAPI telephony links are not available on Linux");
  if (spec.unavailable == "RAS")
    return OpenFailed(V_ERR_UNAVAILABLE, "Dial-up networking (RAS) is not available on Linux");

  int handle = -1;
  auto l = std::make_shared<tavro::Link>();
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    // Takes the lowest free slot, so a closed handle's number is soon used again.
    for (int i = 0; i < kMaxLinks && handle < 0; ++i)
      if (!g_links[i]) handle = i;
    if (handle < 0) return OpenFailed(V_ERR_TOO_MANY, "too many open links");
    g_links[handle] = l;  // reserves the slot
  }
  int r;
  try {
    // Open needs its handle, so the slot is taken beforehand; the lock is released by now, so a
    // slow open does not hold up other links.
    r = l->Open(spec, handle, &error);
  } catch (const std::exception& e) {
    r = V_ERR_OPEN;
    error = std::string("cannot start the link: ") + e.what();
  }
  if (r != 0) {
    std::lock_guard<std::mutex> g(g_tableLock);
    g_links[handle].reset();
    return OpenFailed(r, error);
  }
  t_openCode = 0;
  t_openText[0] = 0;
  return handle;
}

// Takes the link out of the table under the lock and closes it outside. From that moment the
// handle is unknown, so a second Vclose gets V_ERR_HANDLE, and calls on other links need not wait
// for Close.
int Vclose(int handle) {
  std::shared_ptr<tavro::Link> l;
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    if (handle < 0 || handle >= kMaxLinks || !g_links[handle]) return V_ERR_HANDLE;
    l = std::move(g_links[handle]);
  }
  return l->Close();
}

int Vread(int handle, void* buf, int n) {
  auto l = Find(handle);
  return l ? l->Read(buf, n) : V_ERR_HANDLE;
}

int Vwrite(int handle, const void* buf, int n) {
  auto l = Find(handle);
  return l ? l->Write(buf, n) : V_ERR_HANDLE;
}

int Vgetpar(int handle, const char* name, char* out) {
  auto l = Find(handle);
  return l ? l->GetPar(name, out) : V_ERR_HANDLE;
}

int Vsetpar(int handle, const char* text) {
  auto l = Find(handle);
  return l ? l->SetPar(text) : V_ERR_HANDLE;
}

int Vctl(int handle, int code, intptr_t arg) {
  auto l = Find(handle);
  return l ? l->Control(code, arg) : V_ERR_HANDLE;
}

int Vstat(int handle, int what) {
  auto l = Find(handle);
  return l ? l->Stat(what) : V_ERR_HANDLE;
}

int Vsetevent(int handle, int mask, V_CALLBACK callback, void* context) {
  auto l = Find(handle);
  if (!l) return V_ERR_HANDLE;
  l->SetEvent(mask, callback, context);
  return 0;
}

int Verror(int handle, char* out) {
  // The text belongs to the calling thread: a failed Vopen on another thread is not seen here. out
  // may be null when only the code is wanted.
  if (handle < 0) {
    if (out) snprintf(out, 256, "%s", t_openText);
    return t_openCode;
  }
  auto l = Find(handle);
  if (!l) {
    if (out) snprintf(out, 256, "no link %d", handle);
    return V_ERR_HANDLE;
  }
  return l->Error(out);
}

int Vtrace(int handle, const char* text) {
  auto l = Find(handle);
  return l ? l->Trace(text) : V_ERR_HANDLE;
}
