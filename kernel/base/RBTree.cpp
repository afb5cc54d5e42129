/*
 * Stores key/data pairs in a red-black tree whose links are indexes, which N turns into addresses
 * in the initial pool or in an added block. An insertion takes a slot from the free list, hangs it
 * below the leaf where the descent ended and repairs the colours. A deletion unlinks a slot,
 * repairs the black heights and puts the slot back on that list. Heap trees grow by blocks when
 * the list is empty, while mapped trees keep the pool they were created with. No function here
 * takes a lock, so callers must serialise access to a tree.
 */
#include "base/RBTree.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Clock.h"
#include "base/mem.h"

namespace {

// kFree is a third colour value: it lets RBTreeDelete refuse a slot that is already on the free
// list.
constexpr uint32_t kRed = 1, kBlack = 0, kFree = 2;
constexpr uint32_t kFirst = 3;  // index of the first pool node

// The header is exactly three nodes long, so seen as a node array its index 0 is `nil` and its
// index 3 is the first node behind the header.
rbnode* Base(rbtree* t) { return reinterpret_cast<rbnode*>(t); }
uint32_t PoolEnd(const rbtree* t) { return t->capacity + kFirst; }

// Unchecked: i must be 0 or an index that was handed out. With capacity 10 the pool ends at 13, so
// index 1015 gives k = 1002, which is block 1, slot 2.
rbnode* N(rbtree* t, uint32_t i) {
  if (i < PoolEnd(t)) return Base(t) + i;
  uint32_t k = i - PoolEnd(t);
  return t->blocks[k / kRBBlockNodes] + k % kRBBlockNodes;
}

// Index of a node of this tree, or 0 when the pointer is none of its nodes.
uint32_t IndexOf(rbtree* t, const rbnode* p) {
  // The lower bound kFirst keeps the sentinel and the rest of the header from being taken for a
  // node.
  const rbnode* base = Base(t);
  if (p >= base + kFirst && p < base + PoolEnd(t)) return static_cast<uint32_t>(p - base);
  for (uint32_t b = 0; b < t->nBlocks; ++b) {
    const rbnode* blk = t->blocks[b];
    if (p >= blk && p < blk + kRBBlockNodes) return PoolEnd(t) + b * kRBBlockNodes + static_cast<uint32_t>(p - blk);
  }
  return 0;
}

size_t MappedSize(uint32_t capacity) { return sizeof(rbtree) + size_t{capacity} * sizeof(rbnode); }

void Setup(rbtree* t, uint32_t capacity, uint32_t flags) {
  // Zeroing comes first: it makes the sentinel black and the root empty, and leaves `ready` at 0.
  // The capacity must be stored before the loop, because PoolEnd reads it.
  std::memset(t, 0, sizeof *t);
  t->flags = flags;
  t->capacity = capacity;
  for (uint32_t i = kFirst; i < PoolEnd(t); ++i) {
    rbnode* n = Base(t) + i;
    std::memset(n, 0, sizeof *n);
    n->colour = kFree;
    n->left = i + 1 < PoolEnd(t) ? i + 1 : 0;
  }
  t->freeHead = capacity ? kFirst : 0;
}

// Heap trees: one more block of nodes chained into the free list.
bool AddBlock(rbtree* t) {
  // Computed in 64 bits so that running out of 32-bit indexes is noticed instead of wrapping to
  // low ones.
  uint64_t first = uint64_t{PoolEnd(t)} + uint64_t{t->nBlocks} * kRBBlockNodes;
  if (first + kRBBlockNodes > UINT32_MAX) return false;
  if (t->nBlocks == t->blocksCap) {
    uint32_t cap = t->blocksCap ? 2 * t->blocksCap : 8;
    void* p = _ReAlloc_dbg(t->blocks, cap * sizeof(rbnode*), __FILE__, __LINE__);
    if (!p) return false;
    // Only the array of block pointers moves when it grows (8, 16, 32 entries); the blocks stay
    // put, so node pointers held by callers remain valid.
    t->blocks = static_cast<rbnode**>(p);
    t->blocksCap = cap;
  }
  auto* blk = static_cast<rbnode*>(_Malloc_dbg(kRBBlockNodes * sizeof(rbnode), __FILE__, __LINE__));
  if (!blk) return false;
  t->blocks[t->nBlocks++] = blk;
  uint32_t idx = static_cast<uint32_t>(first);
  for (uint32_t j = 0; j < kRBBlockNodes; ++j) {
    std::memset(&blk[j], 0, sizeof blk[j]);
    blk[j].colour = kFree;
    blk[j].left = j + 1 < kRBBlockNodes ? idx + j + 1 : t->freeHead;
  }
  t->freeHead = idx;
  return true;
}

// Lifts the right child of x, which must not be the sentinel, into the place of x and hands its
// left subtree to x. Key order is unchanged.
void RotateLeft(rbtree* t, uint32_t x) {
  rbnode* X = N(t, x);
  uint32_t y = X->right;
  rbnode* Y = N(t, y);
  X->right = Y->left;
  // The sentinel's parent is left alone, because during a deletion it records where the repair
  // starts.
  if (Y->left) N(t, Y->left)->parent = x;
  Y->parent = X->parent;
  if (!X->parent)
    t->root = y;
  else if (x == N(t, X->parent)->left)
    N(t, X->parent)->left = y;
  else
    N(t, X->parent)->right = y;
  Y->left = x;
  X->parent = y;
}

void RotateRight(rbtree* t, uint32_t x) {
  rbnode* X = N(t, x);
  uint32_t y = X->left;
  rbnode* Y = N(t, y);
  X->left = Y->right;
  if (Y->right) N(t, Y->right)->parent = x;
  Y->parent = X->parent;
  if (!X->parent)
    t->root = y;
  else if (x == N(t, X->parent)->right)
    N(t, X->parent)->right = y;
  else
    N(t, X->parent)->left = y;
  Y->right = x;
  X->parent = y;
}

// The one possible violation is a red z below a red parent. A red parent is not the root, so the
// grandparent is a real node; the loop ends at the latest at the root, whose parent is the black
// sentinel.
void InsertFixup(rbtree* t, uint32_t z) {
  while (N(t, N(t, z)->parent)->colour == kRed) {
    uint32_t p = N(t, z)->parent;
    uint32_t g = N(t, p)->parent;
    if (p == N(t, g)->left) {
      uint32_t u = N(t, g)->right;
      // With a red uncle recolouring is enough, but the grandparent turns red and may now clash
      // with its own parent, so the check resumes two levels up.
      if (N(t, u)->colour == kRed) {
        N(t, p)->colour = kBlack;
        N(t, u)->colour = kBlack;
        N(t, g)->colour = kRed;
        z = g;
      } else {
        if (z == N(t, p)->right) {
          z = p;
          RotateLeft(t, z);
          p = N(t, z)->parent;
        }
        N(t, p)->colour = kBlack;
        N(t, g)->colour = kRed;
        RotateRight(t, g);
      }
    } else {
      uint32_t u = N(t, g)->left;
      if (N(t, u)->colour == kRed) {
        N(t, p)->colour = kBlack;
        N(t, u)->colour = kBlack;
        N(t, g)->colour = kRed;
        z = g;
      } else {
        // An inner grandchild is first turned into an outer one, after which p must be read again.
        // Inserting 10, 20, 15: 15 is rotated above 20, then above 10, and ends as the black root
        // with red children 10 and 20.
        if (z == N(t, p)->left) {
          z = p;
          RotateRight(t, z);
          p = N(t, z)->parent;
        }
        N(t, p)->colour = kBlack;
        N(t, g)->colour = kRed;
        RotateLeft(t, g);
      }
    }
  }
  N(t, t->root)->colour = kBlack;
}

// Paths through x are one black node short. x may be the sentinel, which is why RBTreeDelete sets
// the sentinel's parent before calling.
void DeleteFixup(rbtree* t, uint32_t x) {
  while (x != t->root && N(t, x)->colour == kBlack) {
    uint32_t p = N(t, x)->parent;
    if (x == N(t, p)->left) {
      uint32_t w = N(t, p)->right;
      // A red sibling is rotated above p, which gives x a black sibling for the cases below.
      if (N(t, w)->colour == kRed) {
        N(t, w)->colour = kBlack;
        N(t, p)->colour = kRed;
        RotateLeft(t, p);
        w = N(t, p)->right;
      }
      // Reddening the sibling evens out both sides of p, so the shortage moves up to p; if p is
      // red, the loop ends and the last line blackens it.
      if (N(t, N(t, w)->left)->colour == kBlack && N(t, N(t, w)->right)->colour == kBlack) {
        N(t, w)->colour = kRed;
        x = p;
      } else {
        // Only the near nephew is red here; this rotation puts a red node on the far side, where
        // the final rotation needs it.
        if (N(t, N(t, w)->right)->colour == kBlack) {
          N(t, N(t, w)->left)->colour = kBlack;
          N(t, w)->colour = kRed;
          RotateRight(t, w);
          w = N(t, p)->right;
        }
        N(t, w)->colour = N(t, p)->colour;
        N(t, p)->colour = kBlack;
        N(t, N(t, w)->right)->colour = kBlack;
        RotateLeft(t, p);
        x = t->root;
      }
    } else {
      uint32_t w = N(t, p)->left;
      if (N(t, w)->colour == kRed) {
        N(t, w)->colour = kBlack;
        N(t, p)->colour = kRed;
        RotateRight(t, p);
        w = N(t, p)->left;
      }
      if (N(t, N(t, w)->right)->colour == kBlack && N(t, N(t, w)->left)->colour == kBlack) {
        N(t, w)->colour = kRed;
        x = p;
      } else {
        if (N(t, N(t, w)->left)->colour == kBlack) {
          N(t, N(t, w)->right)->colour = kBlack;
          N(t, w)->colour = kRed;
          RotateLeft(t, w);
          w = N(t, p)->left;
        }
        N(t, w)->colour = N(t, p)->colour;
        N(t, p)->colour = kBlack;
        N(t, N(t, w)->left)->colour = kBlack;
        RotateRight(t, p);
        x = t->root;
      }
    }
  }
  N(t, x)->colour = kBlack;
}

// With duplicate keys this gives the match nearest the root, not the first in key order.
uint32_t FindIndex(rbtree* t, uint32_t key) {
  uint32_t x = t->root;
  while (x) {
    rbnode* n = N(t, x);
    if (key == n->key) return x;
    x = key < n->key ? n->left : n->right;
  }
  return 0;
}

// Recurses to the left and loops to the right, so the depth stays within the tree height. The
// right link is read after the callback, which therefore must not insert or delete.
bool Walk(rbtree* t, uint32_t i, int (*cb)(rbnode*, void*), void* arg) {
  while (i) {
    rbnode* n = N(t, i);
    if (Walk(t, n->left, cb, arg)) return true;
    if (cb(n, arg) & 1) return true;
    i = n->right;
  }
  return false;
}

// In key order over the subtree at i, nodes with `key` only.
bool Scan(rbtree* t, uint32_t i, uint32_t key, int (*match)(uint32_t, void*), void* arg, uint32_t* out) {
  while (i) {
    rbnode* n = N(t, i);
    if (n->key < key) {
      i = n->right;
    } else if (n->key > key) {
      i = n->left;
    } else {
      // Rotations can leave equal keys on both sides of a node, so both subtrees are searched.
      if (Scan(t, n->left, key, match, arg, out)) return true;
      if (match(n->data, arg)) {
        *out = n->data;
        return true;
      }
      i = n->right;
    }
  }
  return false;
}

// The name gets one leading slash and its own separators become dots: A\B gives /A.B.
std::string ShmName(const char* name) {
  std::string s = "/";
  for (const char* p = name; *p; ++p) s += (*p == '\\' || *p == '/') ? '.' : *p;
  return s;
}

// Creates or opens the named mapping; the creator sets the tree up.
rbtree* OpenMapped(uint32_t capacity, uint32_t flags, const char* name) {
  if (!name || !*name) return nullptr;
  std::string shm = ShmName(name);
  // O_EXCL lets exactly one process become the creator; the others get EEXIST and open the
  // existing object.
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  bool creator = fd >= 0;
  if (!creator) {
    if (errno != EEXIST) return nullptr;
    fd = shm_open(shm.c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
  }
  size_t size = MappedSize(capacity);
  // Allocated whole: a hole filled later on a full /dev/shm would end the
  // writing process with SIGBUS.
  if (creator && (ftruncate(fd, static_cast<off_t>(size)) != 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0)) {
    close(fd);
    shm_unlink(shm.c_str());
    return nullptr;
  }
  // An opener waits (at most 5 s) for the creator to size and set up the tree.
  uint32_t start = ts::TickCount();
  rbtree* t = nullptr;
  for (;;) {
    struct stat st;
    if (creator || (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(rbtree))) {
      // An opener maps the size it finds; its own capacity and flags arguments have no effect on
      // the tree.
      if (!creator) size = static_cast<size_t>(st.st_size);
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) break;
      t = static_cast<rbtree*>(p);
      if (creator) {
        Setup(t, capacity, flags);
        // Pairs with the acquire loads below: a process that sees 1 also sees everything Setup
        // wrote.
        __atomic_store_n(&t->ready, 1u, __ATOMIC_RELEASE);
        break;
      }
      while (!__atomic_load_n(&t->ready, __ATOMIC_ACQUIRE) && ts::TicksSince(start) < 5000) ts::SleepMs(1);
      if (__atomic_load_n(&t->ready, __ATOMIC_ACQUIRE) && MappedSize(t->capacity) <= size) break;
      munmap(p, size);
      t = nullptr;
      break;
    }
    if (ts::TicksSince(start) >= 5000) break;
    ts::SleepMs(1);
  }
  close(fd);
  return t;
}

}  // namespace

rbtree* RBTreeInit(uint32_t capacity, uint32_t flags, const char* name) {
  // Leaves room for the header indexes and one block, so PoolEnd cannot wrap.
  if (capacity > UINT32_MAX - kFirst - kRBBlockNodes) return nullptr;
  if (flags & kRBMapped) return OpenMapped(capacity, flags, name);
  auto* t = static_cast<rbtree*>(_Malloc_dbg(MappedSize(capacity), __FILE__, __LINE__));
  if (t) Setup(t, capacity, flags);
  return t;
}

int RBTreeDestroy(rbtree* t) {
  if (!t) return 0;
  // Ends only this process's mapping; the named object and its contents stay.
  if (t->flags & kRBMapped) {
    munmap(t, MappedSize(t->capacity));
    return 1;
  }
  for (uint32_t b = 0; b < t->nBlocks; ++b) Free(t->blocks[b]);
  Free(t->blocks);
  Free(t);
  return 1;
}

rbnode* RBTreeInsert(rbtree* t, uint32_t key, uint32_t data) {
  if (!t) return nullptr;
  uint32_t y = 0, x = t->root;
  while (x) {
    y = x;
    rbnode* n = N(t, x);
    if ((t->flags & kRBUnique) && key == n->key) return nullptr;
    // Equal keys go right, so duplicates are walked in the order they were inserted.
    x = key < n->key ? n->left : n->right;
  }
  // A block would be private to one process, so a full mapped tree refuses. This is settled before
  // the tree is touched, and a failed insertion changes nothing.
  if (!t->freeHead && ((t->flags & kRBMapped) || !AddBlock(t))) return nullptr;
  uint32_t z = t->freeHead;
  rbnode* Z = N(t, z);
  t->freeHead = Z->left;
  if (++t->inUse > t->peak) t->peak = t->inUse;
  *Z = rbnode{0, 0, y, kRed, key, data};
  if (!y)
    t->root = z;
  else if (key < N(t, y)->key)
    N(t, y)->left = z;
  else
    N(t, y)->right = z;
  InsertFixup(t, z);
  return Z;
}

rbnode* RBTreeFind(rbtree* t, uint32_t key) {
  if (!t) return nullptr;
  uint32_t i = FindIndex(t, key);
  return i ? N(t, i) : nullptr;
}

uint32_t RBTreeFindData(rbtree* t, uint32_t key) {
  rbnode* n = RBTreeFind(t, key);
  return n ? n->data : 0;
}

uint32_t RBTreeFindDataEx(rbtree* t, uint32_t key, int (*match)(uint32_t, void*), void* arg) {
  if (!t || !match) return 0;
  uint32_t out = 0;
  // Starting at the topmost match is enough, since the duplicates of a key all lie below it.
  Scan(t, FindIndex(t, key), key, match, arg, &out);
  return out;
}

rbnode* RBTreeNearestGE(rbtree* t, uint32_t key) {
  if (!t) return nullptr;
  rbnode* best = nullptr;
  for (uint32_t x = t->root; x;) {
    rbnode* n = N(t, x);
    if (n->key < key) {
      x = n->right;
    } else {
      // Each candidate sends the search left for a smaller one. With keys 10, 20, 30 and 20 at the
      // root, asking for 15 notes 20, finds 10 too small and returns 20.
      if (!best || n->key < best->key) best = n;
      x = n->left;
    }
  }
  return best;
}

int RBTreeDelete(rbtree* t, rbnode* node) {
  if (!t || !node) return 0;
  uint32_t z = IndexOf(t, node);
  if (!z || node->colour == kFree) return 0;
  rbnode* Z = node;
  uint32_t y = z;
  if (Z->left && Z->right) {
    // A node with two children stays in place and takes over its successor's contents; the
    // successor's slot is the one released. Pointers to the successor are stale afterwards.
    y = Z->right;
    while (N(t, y)->left) y = N(t, y)->left;
  }
  rbnode* Y = N(t, y);
  uint32_t x = Y->left ? Y->left : Y->right;
  N(t, x)->parent = Y->parent;  // also when x is the sentinel
  if (!Y->parent)
    t->root = x;
  else if (y == N(t, Y->parent)->left)
    N(t, Y->parent)->left = x;
  else
    N(t, Y->parent)->right = x;
  if (y != z) {
    Z->key = Y->key;
    Z->data = Y->data;
  }
  // Removing a red node changes no black height, so only a black one needs the repair.
  if (Y->colour == kBlack) DeleteFixup(t, x);
  *Y = rbnode{t->freeHead, 0, 0, kFree, 0, 0};
  t->freeHead = y;
  --t->inUse;
  t->nil.parent = 0;
  return 1;
}

int RBTreeDel(rbtree* t, uint32_t key) { return RBTreeDelete(t, RBTreeFind(t, key)); }

void RBTreeWalk(rbtree* t, int (*callback)(rbnode*, void*), void* arg) {
  if (t && callback) Walk(t, t->root, callback, arg);
}

rbnode* RBTreeNode(rbtree* t, uint32_t index) { return N(t, index); }
