#pragma once
// The arguments of the commands that hand a page's peer connection (a viewer's, a call's) the other side's
// description or candidate. They have one shape and differ only in the key of the connection's id, so each group
// passes its own id struct (one text field read from its key, such as "viewerId"), which comes first in reading.
#include <tuple>

#include "agent/commands/command_args.hpp"
#include "rtc/signaling_records.hpp"

namespace kiv::agent {

template <class Id>
struct DescriptionArgsOf : Id {
  rtc::SessionDescription description;
  static constexpr auto fields() {
    return std::tuple_cat(
        Id::fields(), std::tuple{arg("description", &DescriptionArgsOf::description, rtc::read_session_description)});
  }
};

template <class Id>
struct CandidateArgsOf : Id {
  rtc::IceCandidateInit candidate;
  static constexpr auto fields() {
    return std::tuple_cat(Id::fields(),
                          std::tuple{arg("candidate", &CandidateArgsOf::candidate, rtc::read_ice_candidate_init)});
  }
};

}  // namespace kiv::agent
