#include "board_state.hpp"

namespace quorvane {

BoardState next_state(BoardState state, BoardEvent event) {
    using S = BoardState;
    switch (event) {
        case BoardEvent::check_started:
            return S::checking;
        case BoardEvent::flash_started:
            return S::flashing;
        case BoardEvent::closed:
            return S::no_board;
        case BoardEvent::verified:
        case BoardEvent::not_verified:
            // The verdict of a check, and of the reader's every reopen.
            if (state == S::checking || state == S::reconnecting || state == S::just_flashed) {
                return event == BoardEvent::verified ? S::ready : S::unverified;
            }
            return state;
        case BoardEvent::check_failed:
            return state == S::checking ? S::no_board : state;
        case BoardEvent::lost:
            return state == S::ready || state == S::unverified ? S::reconnecting : state;
        case BoardEvent::gave_up:
            return state == S::reconnecting || state == S::just_flashed ? S::no_board : state;
        case BoardEvent::flash_failed:
            return state == S::flashing ? S::no_board : state;
        case BoardEvent::flash_succeeded:
            return state == S::flashing ? S::just_flashed : state;
        case BoardEvent::frontend_replaced:
            return state == S::ready ? S::unverified : state;
    }
    return state;
}

std::string_view state_name(BoardState state) {
    switch (state) {
        case BoardState::no_board:
            return "NO BOARD";
        case BoardState::checking:
            return "CHECKING";
        case BoardState::ready:
            return "READY";
        case BoardState::unverified:
            return "UNVERIFIED";
        case BoardState::reconnecting:
            return "RECONNECTING";
        case BoardState::flashing:
            return "FLASHING";
        case BoardState::just_flashed:
            return "JUST FLASHED";
    }
    return "?";
}

}  // namespace quorvane
