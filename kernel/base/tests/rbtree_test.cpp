// Red-black tree against std::multimap, with its invariants checked.
#include "base/RBTree.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks order, links, colours and black heights of the subtree at i; returns
// its black height and counts its nodes.
int CheckSubtree(rbtree* t, uint32_t i, uint32_t parent, uint32_t lo, uint32_t hi, uint32_t* count) {
  // Index 0 is the sentinel that stands for a missing child. It counts as one black level, so
  // empty subtrees have height 1.
  if (i == 0) return 1;
  rbnode* n = RBTreeNode(t, i);
  ++*count;
  EXPECT_EQ(n->parent, parent);
  // Both bounds are inclusive because rotations can leave equal keys on either side of a node.
  EXPECT_TRUE(n->key >= lo && n->key <= hi) << n->key;
  EXPECT_TRUE(n->colour == 0 || n->colour == 1);
  // Colour 1 is red, and a red node must not have a red child. A missing child needs no special
  // case, since node 0 is black.
  if (n->colour == 1) {
    EXPECT_EQ(RBTreeNode(t, n->left)->colour, 0u);
    EXPECT_EQ(RBTreeNode(t, n->right)->colour, 0u);
  }
  int l = CheckSubtree(t, n->left, i, lo, n->key, count);
  int r = CheckSubtree(t, n->right, i, n->key, hi, count);
  // Every path down must pass the same number of black nodes. Together with the red rule this
  // bounds the depth of the tree.
  EXPECT_EQ(l, r);
  return l + (n->colour == 0 ? 1 : 0);
}

void CheckTree(rbtree* t) {
  EXPECT_EQ(RBTreeNode(t, t->root)->colour, 0u);
  EXPECT_EQ(t->nil.colour, 0u);
  EXPECT_EQ(t->nil.left, 0u);
  EXPECT_EQ(t->nil.right, 0u);
  uint32_t count = 0;
  CheckSubtree(t, t->root, 0, 0, UINT32_MAX, &count);
  EXPECT_EQ(count, t->inUse);
  uint32_t free = 0;
  // Free nodes are chained through their left field. Free and used nodes must add up to the
  // initial pool plus the added blocks, so a node lost or listed twice shows up here.
  for (uint32_t i = t->freeHead; i; i = RBTreeNode(t, i)->left) ++free;
  EXPECT_EQ(free + t->inUse, t->capacity + t->nBlocks * kRBBlockNodes);
}

std::vector<std::pair<uint32_t, uint32_t>> InOrder(rbtree* t) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  RBTreeWalk(
      t,
      [](rbnode* n, void* arg) {
        static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(arg)->emplace_back(n->key, n->data);
        // An even result lets the walk go on, so every node is collected.
        return 0;
      },
      &out);
  return out;
}

}  // namespace

TEST(RBTree, RandomOperationsMatchMultimap) {
  for (uint32_t flags : {0u, kRBUnique}) {
    // The pool starts with 50 nodes for up to 300 distinct keys, so the pass with duplicates also
    // has to grow the tree by blocks.
    rbtree* t = RBTreeInit(50, flags, nullptr);
    ASSERT_NE(t, nullptr);
    std::multimap<uint32_t, uint32_t> oracle;
    // A fixed seed for each flag value makes a failure repeatable.
    std::mt19937 rng(flags + 11);
    for (int step = 0; step < 20000; ++step) {
      uint32_t key = rng() % 300;
      switch (rng() % 4) {
        case 0:
        case 1: {
          uint32_t data = rng();
          rbnode* n = RBTreeInsert(t, key, data);
          if ((flags & kRBUnique) && oracle.count(key)) {
            EXPECT_EQ(n, nullptr);
          } else {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->key, key);
            oracle.emplace(key, data);
          }
          break;
        }
        case 2: {
          rbnode* n = RBTreeFind(t, key);
          auto range = oracle.equal_range(key);
          ASSERT_EQ(n != nullptr, range.first != range.second);
          if (n) {
            // Delete the node found; take that very pair out of the oracle.
            uint32_t data = n->data;
            auto it = range.first;
            while (it->second != data) ++it;
            oracle.erase(it);
            EXPECT_EQ(RBTreeDelete(t, n), 1);
          } else {
            EXPECT_EQ(RBTreeDel(t, key), 0);
          }
          break;
        }
        case 3: {
          // First data word of the key divisible by 3, in key order.
          auto by3 = [](uint32_t data, void*) { return static_cast<int>(data % 3 == 0); };
          // 0 is what RBTreeFindDataEx returns when nothing matches, so it is also the expected
          // value for that case.
          uint32_t expect = 0;
          for (auto r = oracle.equal_range(key); r.first != r.second; ++r.first)
            if (r.first->second % 3 == 0) {
              expect = r.first->second;
              break;
            }
          EXPECT_EQ(RBTreeFindDataEx(t, key, by3, nullptr), expect);
          rbnode* ge = RBTreeNearestGE(t, key);
          auto it = oracle.lower_bound(key);
          ASSERT_EQ(ge != nullptr, it != oracle.end());
          if (ge) {
            EXPECT_EQ(ge->key, it->first);
          }
          break;
        }
      }
      if (step % 500 == 0) CheckTree(t);
    }
    CheckTree(t);
    // Equal keys keep their insertion order, as in the multimap.
    auto walked = InOrder(t);
    // The standard multimap adds an equal key after those already there, so this comparison covers
    // the order among duplicates as well as the keys.
    EXPECT_EQ(walked, (std::vector<std::pair<uint32_t, uint32_t>>(oracle.begin(), oracle.end())));
    EXPECT_EQ(RBTreeDestroy(t), 1);
  }
}

TEST(RBTree, UniqueKeys) {
  rbtree* t = RBTreeInit(10, kRBUnique, nullptr);
  ASSERT_NE(RBTreeInsert(t, 7, 70), nullptr);
  // The refused insertion leaves the stored data alone: the lookup below still gives 70.
  EXPECT_EQ(RBTreeInsert(t, 7, 71), nullptr);
  EXPECT_EQ(t->inUse, 1u);
  EXPECT_EQ(RBTreeFindData(t, 7), 70u);
  EXPECT_EQ(RBTreeFindData(t, 8), 0u);
  EXPECT_EQ(RBTreeFindData(nullptr, 7), 0u);
  // Keys compare as unsigned numbers.
  RBTreeInsert(t, 0x80000000u, 1);
  RBTreeInsert(t, 1, 2);
  auto walked = InOrder(t);
  ASSERT_EQ(walked.size(), 3u);
  // As a signed number this key would be negative and come first in the walk.
  EXPECT_EQ(walked.back().first, 0x80000000u);
  RBTreeDestroy(t);
}

TEST(RBTree, GrowsByBlocksAndKeepsPeak) {
  rbtree* t = RBTreeInit(1000, kRBUnique, nullptr);
  for (uint32_t k = 1; k <= 5000; ++k) ASSERT_NE(RBTreeInsert(t, k, k * 2), nullptr);
  // The initial pool covers 1000 of the 5000 keys, and the other 4000 need four blocks.
  EXPECT_EQ(t->nBlocks, 4u);
  EXPECT_EQ(t->inUse, 5000u);
  EXPECT_EQ(t->peak, 5000u);
  CheckTree(t);
  // 4999 is odd, so the next loop deletes this node. The pointer stays readable because blocks are
  // not given back before the tree is destroyed.
  rbnode* early = RBTreeFind(t, 4999);
  for (uint32_t k = 1; k <= 5000; k += 2) EXPECT_EQ(RBTreeDel(t, k), 1);
  CheckTree(t);
  EXPECT_EQ(RBTreeFindData(t, 4000), 8000u);
  for (uint32_t k = 2; k <= 5000; k += 2) EXPECT_EQ(RBTreeDel(t, k), 1);
  EXPECT_EQ(t->inUse, 0u);
  EXPECT_EQ(t->peak, 5000u);
  EXPECT_EQ(t->root, 0u);
  EXPECT_EQ(t->nBlocks, 4u);  // blocks stay until the tree goes
  CheckTree(t);
  // Freed nodes, the sentinel and foreign pointers are refused.
  EXPECT_EQ(RBTreeDelete(t, early), 0);
  EXPECT_EQ(RBTreeDelete(t, &t->nil), 0);
  rbnode foreign{};
  // A node outside the tree's pool must be recognised by its address, since linking it into the
  // free list would corrupt the tree.
  EXPECT_EQ(RBTreeDelete(t, &foreign), 0);
  EXPECT_EQ(RBTreeDelete(t, nullptr), 0);
  RBTreeDestroy(t);

  rbtree* empty = RBTreeInit(0, 0, nullptr);  // every node from blocks
  ASSERT_NE(RBTreeInsert(empty, 1, 1), nullptr);
  EXPECT_EQ(empty->nBlocks, 1u);
  RBTreeDestroy(empty);
}

TEST(RBTree, FindDataExAmongDuplicates) {
  // Of the duplicates 1001, 1003, 1005, 1008 and 1009 just 1008 is even. The neighbours also hold
  // even data (2 to 80), so a search that strayed to another key would return one of those.
  auto even = [](uint32_t data, void* arg) { return static_cast<int>(data % 2 == 0 && data > *static_cast<uint32_t*>(arg)); };
  // Whatever the insertion order, the first match in key order is found.
  std::vector<std::vector<uint32_t>> orders = {{1, 3, 5, 8, 9}, {9, 8, 5, 3, 1}, {5, 9, 1, 8, 3}};
  for (const auto& order : orders) {
    rbtree* t = RBTreeInit(4, 0, nullptr);
    for (uint32_t k = 1; k <= 40; ++k) RBTreeInsert(t, k * 10 + 1, k * 2);  // neighbours
    for (uint32_t d : order) RBTreeInsert(t, 200, 1000 + d);       // duplicates of 200
    uint32_t zero = 0, big = 2000;
    EXPECT_EQ(RBTreeFindDataEx(t, 200, even, &zero), 1008u);
    // The limit of 2000 rules out every duplicate, and key 205 in the next check lies between 201
    // and 211 and is absent. Both give 0.
    EXPECT_EQ(RBTreeFindDataEx(t, 200, even, &big), 0u);
    EXPECT_EQ(RBTreeFindDataEx(t, 205, even, &zero), 0u);
    CheckTree(t);
    RBTreeDestroy(t);
  }
}

TEST(RBTree, WalkStopsOnOddResult) {
  rbtree* t = RBTreeInit(16, 0, nullptr);
  for (uint32_t k : {50u, 10u, 40u, 20u, 30u}) RBTreeInsert(t, k, 0);
  struct Seen {
    std::vector<uint32_t> keys;
  } seen;
  RBTreeWalk(
      t,
      [](rbnode* n, void* arg) {
        auto* s = static_cast<Seen*>(arg);
        s->keys.push_back(n->key);
        // The walk looks at the lowest bit of the result: 2 continues, 1 stops after the third
        // key. The keys seen are the three smallest, although 50 was inserted first.
        return s->keys.size() == 3 ? 1 : 2;  // even results go on
      },
      &seen);
  EXPECT_EQ(seen.keys, (std::vector<uint32_t>{10, 20, 30}));
  RBTreeDestroy(t);
}

TEST(RBTree, NearestGE) {
  rbtree* t = RBTreeInit(8, 0, nullptr);
  EXPECT_EQ(RBTreeNearestGE(t, 0), nullptr);
  for (uint32_t k : {10u, 20u, 30u}) RBTreeInsert(t, k, k);
  struct Case {
    uint32_t key;
    int expect;  // -1 none
  } cases[] = {{0, 10}, {11, 20}, {20, 20}, {30, 30}, {31, -1}};
  // An exact key counts as its own nearest one, and above the largest key there is no node, so the
  // result is null.
  for (const auto& c : cases) {
    rbnode* n = RBTreeNearestGE(t, c.key);
    if (c.expect < 0)
      EXPECT_EQ(n, nullptr) << c.key;
    else
      ASSERT_TRUE(n && n->key == static_cast<uint32_t>(c.expect)) << c.key;
  }
  RBTreeDestroy(t);
}

TEST(RBTree, MappedTreeIsSharedBetweenProcesses) {
  std::string name = "Global\\TsRBTreeTest_" + std::to_string(getpid());
  // The name under which the shared memory appears: a leading slash, and '.' in place of the
  // backslash. The test needs it to remove the object at the end.
  std::string shm = "/Global.TsRBTreeTest_" + std::to_string(getpid());
  rbtree* t = RBTreeInit(100, kRBMapped | kRBUnique, name.c_str());
  ASSERT_NE(t, nullptr);
  for (uint32_t k = 1; k <= 100; ++k) ASSERT_NE(RBTreeInsert(t, k, k + 1000), nullptr);
  EXPECT_EQ(RBTreeInsert(t, 101, 0), nullptr);  // a fixed pool does not grow

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code, since a failed expectation there would not be counted
  // in the parent.
  if (pid == 0) {
    // Another process opens the tree as it stands (at another address) and changes it.
    rbtree* other = RBTreeInit(100, kRBMapped | kRBUnique, name.c_str());
    // The pool of 100 is full, so key 500 fits because deleting 42 has just freed a node.
    bool ok = other && other->inUse == 100 && RBTreeFindData(other, 42) == 1042 && RBTreeDel(other, 42) == 1 &&
              RBTreeInsert(other, 500, 5) != nullptr;
    if (other) RBTreeDestroy(other);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent sees both changes without reopening the tree, and its own view still works after
  // the child destroyed its one.
  EXPECT_EQ(RBTreeFindData(t, 42), 0u);
  EXPECT_EQ(RBTreeFindData(t, 500), 5u);
  CheckTree(t);
  EXPECT_EQ(RBTreeDestroy(t), 1);
  shm_unlink(shm.c_str());
  // A mapped tree needs a name, so a null name is refused.
  EXPECT_EQ(RBTreeInit(10, kRBMapped, nullptr), nullptr);
}
