/*
 * Declares a row struct and its mapping to the items table; the helper builds unsaved rows that
 * tests insert and read through that one model.
 */
#pragma once
// A small table with one column of every kind, for the ORM's own tests.
#include <cstdint>
#include <string>

#include "orm/crud.h"
#include "orm/model.h"

namespace ormtest {

struct Item {
  int64_t Id = 0;
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  double Score = 0;
  std::string Theme;
};

inline const orm::Model<Item>& ModelOf(orm::Tag<Item>) {
  // Built on the first call only, so the returned reference stays valid.
  static const orm::Model<Item> model = [] {
    orm::Model<Item> m("items");
    m.Col("Id", &Item::Id, {orm::PrimaryKey()})
        .Col("Name", &Item::Name, {orm::Size(128), orm::Indexed()})
        .Col("Count", &Item::Count)
        .Col("Flag", &Item::Flag)
        .Col("Score", &Item::Score, {orm::JsonKey("score_value")})
        .Col("Theme", &Item::Theme, {orm::Size(128), orm::Default(orm::Value(std::string("light")))});
    return m;
  }();
  return model;
}

inline Item MakeItem(std::string name, int64_t count, bool flag = false, double score = 0) {
  // Id stays 0 and Theme stays empty; neither can be passed in.
  Item it;
  it.Name = std::move(name);
  it.Count = count;
  it.Flag = flag;
  it.Score = score;
  return it;
}

}  // namespace ormtest
