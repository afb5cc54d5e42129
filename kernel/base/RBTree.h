// Red-black tree from 32-bit keys to 32-bit data words, with its nodes in a
// pool inside the tree. Links are node indexes (0 is the tree's sentinel), so a
// tree in a named shared mapping reads the same in every process.
#pragma once

#include <cstddef>
#include <cstdint>

struct rbnode {
  uint32_t left, right, parent;  // node indexes; 0 = the sentinel (NIL)
  uint32_t colour;               // 1 red, 0 black (2 on the free list)
  uint32_t key;
  uint32_t data;
};
static_assert(sizeof(rbnode) == 24);

constexpr uint32_t kRBUnique = 1;  // keys are unique
constexpr uint32_t kRBMapped = 2;  // fixed pool in a named shared mapping
constexpr uint32_t kRBBlockNodes = 1000;  // nodes per additional block

// The header occupies the first three node slots: the sentinel is index 0 and
// the initial pool holds indexes 3 .. capacity + 2; additional blocks follow.
struct rbtree {
  rbnode nil;
  uint32_t freeHead;   // free list, chained through `left`; 0 = empty
  uint32_t root;
  uint32_t inUse;      // nodes in use
  uint32_t peak;       // highest number of nodes ever in use
  uint32_t flags;
  uint32_t ready;      // mapped trees: set up
  uint32_t capacity;   // nodes of the initial pool
  uint32_t nBlocks;    // additional blocks (heap trees only)
  uint32_t blocksCap;  // room in `blocks`
  uint32_t reserved;
  rbnode** blocks;     // additional blocks (heap trees only; private to the process)
};
static_assert(sizeof(rbtree) == 3 * sizeof(rbnode));
static_assert(offsetof(rbtree, freeHead) == 24 && offsetof(rbtree, blocks) == 64);

// A new tree with room for `capacity` nodes; with kRBMapped, the shared
// mapping `name` is created, or opened as it stands when another process set
// it up. NULL on failure.
rbtree* RBTreeInit(uint32_t capacity, uint32_t flags, const char* name);
int RBTreeDestroy(rbtree* tree);

// The new node; NULL when the key is present in a unique tree or no node can
// be had.
rbnode* RBTreeInsert(rbtree* tree, uint32_t key, uint32_t data);
rbnode* RBTreeFind(rbtree* tree, uint32_t key);
uint32_t RBTreeFindData(rbtree* tree, uint32_t key);
// Data of the first node with `key`, in key order, that `match` accepts; 0 when none.
uint32_t RBTreeFindDataEx(rbtree* tree, uint32_t key, int (*match)(uint32_t data, void* arg), void* arg);
// The node with the smallest key not below `key`, or NULL.
rbnode* RBTreeNearestGE(rbtree* tree, uint32_t key);
// 1, or 0 for NULL, the sentinel or a node not in use in this tree.
int RBTreeDelete(rbtree* tree, rbnode* node);
int RBTreeDel(rbtree* tree, uint32_t key);
// In key order; stops when the callback returns an odd value.
void RBTreeWalk(rbtree* tree, int (*callback)(rbnode* node, void* arg), void* arg);
// The node at a link index (0 gives the sentinel).
rbnode* RBTreeNode(rbtree* tree, uint32_t index);
// Callers that share a tree between threads lock it themselves.
inline void RBTreeLock(rbtree*) {}
inline void RBTreeUnLock(rbtree*) {}
