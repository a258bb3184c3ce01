/*
 * Each function hands out a read-only view of a family's table, not a copy, so the table behind it
 * must have static storage, as the constexpr kMethods arrays of the document, federation and group
 * handlers do.
 */
#pragma once
// The method tables of the handler families, joined into one by pipeline/method_table.cpp.

#include <span>

#include "handlers/method.hpp"

namespace orvo::handlers {

std::span<const Method> attachment_methods();
std::span<const Method> auth_methods();
std::span<const Method> builtin_methods();
std::span<const Method> channel_methods();
std::span<const Method> cleanup_methods();
std::span<const Method> document_methods();
std::span<const Method> federation_methods();
std::span<const Method> group_methods();
std::span<const Method> group_rights_methods();
std::span<const Method> message_methods();
std::span<const Method> presence_methods();
std::span<const Method> read_methods();
std::span<const Method> thread_methods();
std::span<const Method> typing_methods();
std::span<const Method> user_methods();
std::span<const Method> workspace_methods();

}  // namespace orvo::handlers
