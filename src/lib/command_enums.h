// The project enumerations as command arguments: their variant names on the wire.
#pragma once

#include <array>
#include <string_view>

#include "entities/project.h"
#include "lib/command_args.h"

namespace tw::lib {

// A name and its value pair by position: "NotGit" at index 1 goes with E::NotGit at index 1, so a
// reorder must touch both arrays.
template <>
struct EnumNames<entities::ProjectTargetTypeEnum> {
    using E = entities::ProjectTargetTypeEnum;
    static constexpr std::array<std::string_view, 3> names{"Git", "NotGit", "RemoteNotGit"};
    // A size larger than its list still compiles: the missing tail becomes zero-valued enumerators
    // here, or empty names in the array above.
    static constexpr std::array<E, 3> values{E::Git, E::NotGit, E::RemoteNotGit};
};

template <>
struct EnumNames<entities::ProjectSshAuthMethodEnum> {
    using E = entities::ProjectSshAuthMethodEnum;
    static constexpr std::array<std::string_view, 2> names{"Password", "PrivateKey"};
    static constexpr std::array<E, 2> values{E::Password, E::PrivateKey};
};

template <>
struct EnumNames<entities::ProjectEncodingEnum> {
    using E = entities::ProjectEncodingEnum;
    static constexpr std::array<std::string_view, 6> names{"Utf8",    "Sjis",    "Eucjp",
                                                           "Utf16LE", "Utf16BE", "Autonkf"};
    // "Utf16LE" and "Utf16BE" sit at indexes 3 and 4 of both arrays; swapping them in one alone
    // would silently exchange the two.
    static constexpr std::array<E, 6> values{E::Utf8,    E::Sjis,    E::Eucjp,
                                             E::Utf16LE, E::Utf16BE, E::Autonkf};
};

}  // namespace tw::lib
