/*
 * Turns request parameters into a TaskFilter, the filter into a Scope, and the scope into SQL: a
 * CTE named T plus the values for its parameters. A query built on scopedTasksCte needs bindScope
 * before its first step.
 */
#include "query/scope.h"

#include "store/database.h"
#include "store/event_store.h"
#include "util/errors.h"

namespace quorvane::backend {

namespace {

std::optional<std::string> nonEmpty(const std::multimap<std::string, std::string>& params,
                                    const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

} // namespace

TaskFilter parseTaskFilter(const std::multimap<std::string, std::string>& params) {
    TaskFilter filter;
    if (auto from = nonEmpty(params, "from")) {
        filter.from = parseIso8601(*from);
        if (!filter.from)
            throw BadRequest("from: '" + *from + "' is not an ISO 8601 time with a zone");
    }
    filter.sourceTool = nonEmpty(params, "sourceTool");
    filter.agentId = nonEmpty(params, "agentId");
    filter.model = nonEmpty(params, "model");
    return filter;
}

Scope Scope::of(const TaskFilter& filter) {
    Scope scope;
    // Without a `from` the scope keeps its minimum default, which leaves the start open.
    if (filter.from)
        scope.from = *filter.from;
    scope.sourceTool = filter.sourceTool;
    scope.agentId = filter.agentId;
    scope.model = filter.model;
    return scope;
}

Scope Scope::between(Millis start, Millis end) const {
    Scope scope = *this;
    scope.from = start;
    scope.to = end;
    return scope;
}

void bindScope(Statement& statement, const Scope& scope) {
    // These positions must match ?1 to ?5 in kScopeWhere; a query's own parameters start at ?6.
    statement.bind(1, scope.from)
        .bind(2, scope.to)
        .bind(3, scope.sourceTool)
        .bind(4, scope.agentId)
        .bind(5, scope.model);
}

std::string scopedTasksCte(Millis now) {
    // Ends in a space so that the caller's SELECT can follow directly.
    return "WITH T AS (SELECT t.*, " + taskStatusSql(now) + " AS st FROM tasks t WHERE " +
           kScopeWhere + ") ";
}

} // namespace quorvane::backend
