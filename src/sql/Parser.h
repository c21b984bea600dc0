// Parser — the cursor's handle on the pre-parser: runs it over one
// statement and answers questions about the result.
#ifndef PANTU_SQL_PARSER_H
#define PANTU_SQL_PARSER_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pantucore.h"
#include "sql/ParameterCollection.h"
#include "sql/PreParseResult.h"
#include "sql/PreParser.h"

namespace pantu {

class ListWriter;

class Parser {
public:
    struct ParserParameter {
        wchar_t type;             // kind letter: 'c' literal or defaulted, 'd' defaulted argument, '?' marker
        pantu::Variable* value;   // not owned
    };

    Parser(const std::wstring& sql, bool delIds, int addRID);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    virtual ~Parser();

    // Errors of the pre-parser pass through unchanged.
    virtual void preparse();
    virtual StatementType getStatementType() const;
    bool changesNoRows() const;
    virtual std::wstring getOptionName() const;
    virtual std::wstring getOptionValue() const;
    virtual int getParametersCount() const;
    virtual std::wstring getPreparsedSQL() const;
    virtual std::vector<ParserParameter> getParameters() const;
    // Still owned by the pre-parser.
    virtual ListWriter* getParamInfo() const;
    // Copies of the EXEC/CALL parameters with their names indexed, or null
    // when there are none; the caller owns the collection.
    virtual ParameterCollection* getExecParams() const;

    // The statement's parameters (owned by the parser).
    ParameterCollection* parameters() const { return &m_Parameters; }
    PreParser* preParser() const { return &m_preparser; }

    // The pre-parser and the parameters are parts of the parser itself (one
    // object instead of three allocations); the accessors above hand them
    // out from a const parser, so they are mutable.
    mutable PreParser m_preparser;
    // Empty until a statement has been pre-parsed.
    std::optional<PreParseResult> m_sqlResult;
    // The statement. The pre-parser's tokens look at it rather than at a copy
    // of their own, so it stays as it is while they are in use.
    std::wstring m_sql;
    mutable ParameterCollection m_Parameters;
};

}  // namespace pantu

#endif
