/*
 * Checks the address of a film's room and the texts sent there for a cursor, for no cursor and for
 * the tab in view. Most texts are compared whole, so key order, spacing and rounding are fixed by
 * these tests.
 */
#include "core/sync/film/messages.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

namespace film = quorvella_core::sync::film;

TEST(FilmMessages, TheRoomsAddressTakesOnlyPlainIds) {
  EXPECT_EQ(film::film_url("https://api.example.com/", "film_1-A"), "wss://api.example.com/v1/live/film?p=film_1-A");
  EXPECT_EQ(film::film_url("http://127.0.0.1:9/", std::string(128, 'a')),
            "ws://127.0.0.1:9/v1/live/film?p=" + std::string(128, 'a'));
  // An id of 128 characters is the longest taken. A dot, a space, a percent sign or an empty id
  // gives no address, not an escaped one.
  for (const std::string& id : {std::string(129, 'a'), std::string("film.1"), std::string(), std::string("a b"),
                                std::string("f%2e")})
    EXPECT_FALSE(film::film_url("https://api.example.com", id)) << id;
  EXPECT_FALSE(film::film_url("ftp://api.example.com", "film"));
}

TEST(FilmMessages, CursorsGoWithOneDecimalAndNeverAsInfinity) {
  // Keys come out sorted. 0.25 times ten is 2.5, which rounds away from zero to 3, hence 0.3;
  // likewise -0.25 gives -0.3.
  EXPECT_EQ(film::cur_msg(film::Cursor{"canvas:1", 12.34, 0.25, {"n1", "n2"}}),
            R"({"c":"canvas:1","s":["n1","n2"],"t":"cur","x":12.3,"y":0.3})");
  EXPECT_EQ(film::one_decimal(-0.25), -0.3);
  EXPECT_EQ(film::cur_msg(std::nullopt), R"({"t":"off"})");
  // Ten times this overflows: it goes unrounded, and what goes is a number that reads back.
  const double huge = std::numeric_limits<double>::max() / 2;
  EXPECT_EQ(film::one_decimal(huge), huge);
  auto text = film::cur_msg(film::Cursor{"p", huge, 1, {}});
  auto back = quorvella_base::json::parse_strict(text);
  ASSERT_TRUE(back) << text;
  EXPECT_TRUE(std::isfinite(back.value().at("x").as_double())) << text;
}

TEST(FilmMessages, HereCarriesThePlaceAndAnObjectTab) {
  film::Want w{"f1", boost::json::value{{"id", "t1"}, {"media", "video"}, {"canvas", false}, {"label", "One"}}, "canvas:2"};
  EXPECT_EQ(film::here_msg(w), R"({"c":"canvas:2","t":"here","tab":{"canvas":false,"id":"t1","label":"One","media":"video"}})");
  // A tab that isn't an object, here the number 3, goes as null, and so does a missing place.
  EXPECT_EQ(film::here_msg(film::Want{"f1", boost::json::value(3), std::nullopt}), R"({"c":null,"t":"here","tab":null})");
}

}  // namespace
