// The pool's address map against std::unordered_map, with keys dense enough that their probe
// runs collide, wrap around the end of the table and are cut by erasures in every order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <unordered_map>
#include <vector>

#include "Impl/PointerMap.h"

namespace {

using Vorna::Base::Database::Impl::PointerMap;

struct Item {
  int id = 0;
};

// Every key of `keys`: present with the reference's value, or absent.
void ExpectSame(PointerMap<Item, int>& map, const std::unordered_map<const Item*, int>& reference,
                const std::vector<const Item*>& keys) {
  ASSERT_EQ(map.Size(), reference.size());
  for (const Item* key : keys) {
    const int* found = map.Find(key);
    const auto known = reference.find(key);
    if (known == reference.end()) {
      EXPECT_EQ(found, nullptr) << "item " << key->id;
    } else {
      ASSERT_NE(found, nullptr) << "item " << key->id;
      EXPECT_EQ(*found, known->second) << "item " << key->id;
    }
  }
}

TEST(PointerMapTest, AgreesWithAHashMapThroughGrowthAndErasures) {
  // The keys are drawn at random from a large array, so that their homes fall anywhere in the
  // table. Key counts that keep a small table near its fullest (7 of 16 slots, 15 of 32) make
  // probe runs wrap around its end; larger counts grow it several times.
  std::vector<Item> items(1 << 14);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].id = static_cast<int>(i);
  }
  const struct {
    std::size_t keys;
    int rounds;
  } cases[] = {{3, 200}, {7, 3000}, {15, 3000}, {40, 2000}, {300, 3000}};
  for (unsigned int seed = 1; seed <= 8; ++seed) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << c.keys << " keys");
      std::mt19937 random(seed);
      std::vector<const Item*> keys;
      std::vector<std::size_t> order(items.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
      }
      std::shuffle(order.begin(), order.end(), random);
      for (std::size_t i = 0; i < c.keys; ++i) {
        keys.push_back(&items[order[i]]);
      }
      PointerMap<Item, int> map;
      std::unordered_map<const Item*, int> reference;
      std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
      for (int round = 0; round < c.rounds; ++round) {
        const Item* key = keys[pick(random)];
        if (random() % 3 == 0) {
          map.Erase(key);
          reference.erase(key);
        } else {
          map.Insert(key, round);
          reference[key] = round;
        }
        ExpectSame(map, reference, keys);
        if (testing::Test::HasFailure()) {
          return;
        }
      }
      // Emptied in an order of its own, then used again.
      std::shuffle(keys.begin(), keys.end(), random);
      for (const Item* key : keys) {
        map.Erase(key);
        reference.erase(key);
      }
      ExpectSame(map, reference, keys);
      map.Insert(keys[0], 7);
      ASSERT_NE(map.Find(keys[0]), nullptr);
      EXPECT_EQ(*map.Find(keys[0]), 7);
    }
  }
}

TEST(PointerMapTest, ClearForgetsEveryKeyAndNullIsNone) {
  std::vector<Item> items(20);
  PointerMap<Item, int> map;
  EXPECT_EQ(map.Find(&items[0]), nullptr);
  map.Erase(&items[0]);  // erasing from an empty map is a no-op
  for (std::size_t i = 0; i < items.size(); ++i) {
    map.Insert(&items[i], static_cast<int>(i));
  }
  // A null address is no key: the pool looks up whatever a caller gives back.
  EXPECT_EQ(map.Find(nullptr), nullptr);
  map.Erase(nullptr);
  EXPECT_EQ(map.Size(), items.size());
  map.Clear();
  EXPECT_EQ(map.Size(), 0U);
  for (const Item& item : items) {
    EXPECT_EQ(map.Find(&item), nullptr);
  }
}

}  // namespace
