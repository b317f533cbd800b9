// The values of a package's control fields that the package installer
// checks, judged by its own rules: package and architecture names,
// versions, relation lists and the fields that take one word of a set.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Each returns why the installer refuses `value` in its own words
// ("version number does not start with digit"), or nullopt when it takes it.
// Warnings of the installer are not refusals. `value` holds no NUL byte.

// A package name: a letter or digit, then letters, digits and "-+._".
std::optional<std::string> packageNameProblem(std::string_view name);

// An architecture name: a letter or digit, then letters, digits and "-".
std::optional<std::string> architectureNameProblem(std::string_view name);

// A version: [epoch:]upstream[-revision], with the characters each part may hold.
std::optional<std::string> versionProblem(std::string_view version);

// A relation list ("a (>= 1) | b:any, c") of the relation field `field`
// (its canonical name): Conflicts, Breaks, Provides and Replaces take no
// alternatives. An empty list is taken.
std::optional<std::string> relationListProblem(std::string_view value, std::string_view field);

// One word of `words`, in any letter case, then only white space; when
// `otherWords` any value that starts with none of them is taken as well.
std::optional<std::string> wordProblem(std::string_view value, std::initializer_list<std::string_view> words,
                                       bool otherWords);

// An epoch written with a sign ("+1:2.0"): the installer reads it as a
// number, clients compare it as text, so the two would order it otherwise.
bool hasSignedEpoch(std::string_view version);

// The installer's white space: blank, tab, line feed, VT, FF and CR.
inline bool isControlSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
