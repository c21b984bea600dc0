#include "sql/Parser.h"

#include "core/CoreException.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/PreParser.h"

namespace pantu {

Parser::Parser(const std::wstring& sql, bool delIds, int addRID)
    : m_preparser(delIds, addRID), m_sql(sql) {}

// The tokens look at m_sql, which is destroyed before the pre-parser: they go first.
Parser::~Parser() {
    m_preparser.m_Tokens.reset();
    m_preparser.m_Scanner.reset();
}

// The same work as PreParser::PreParse, with the result kept in the parser
// rather than allocated; a failure leaves the previous result as it was.
// The pre-parser reads the parser's own text rather than a copy of it.
void Parser::preparse() {
    PreParseResult result;
    m_preparser.tokenizeBorrowed(m_sql);
    m_preparser.Resolve(m_sql, &m_Parameters, result);
    m_sqlResult = std::move(result);
}

StatementType Parser::getStatementType() const { return m_sqlResult ? m_sqlResult->p_eStmtType : UPDATE; }

bool Parser::changesNoRows() const { return m_sqlResult && m_sqlResult->changesNoRows; }

std::wstring Parser::getOptionName() const { throw CoreException("getOptionName Not Supported"); }

std::wstring Parser::getOptionValue() const { throw CoreException("getOptionValue Not Supported"); }

int Parser::getParametersCount() const { return m_Parameters.size() - m_preparser.m_ExecParamCount; }

std::wstring Parser::getPreparsedSQL() const { return m_sqlResult ? m_sqlResult->sResult : std::wstring(); }

std::vector<Parser::ParserParameter> Parser::getParameters() const {
    std::vector<ParserParameter> out;
    for (const Parameter* p : m_Parameters.params) {
        if (p == nullptr || p->isExecParam()) continue;
        out.push_back(ParserParameter{p->GetParamType(), const_cast<pantu::Variable*>(p->literalValue())});
    }
    return out;
}

ListWriter* Parser::getParamInfo() const { return m_preparser.ParamInfoGet(); }

ParameterCollection* Parser::getExecParams() const {
    auto exec = std::make_unique<ParameterCollection>();
    for (const Parameter* p : m_Parameters.params)
        if (p != nullptr && p->isExecParam()) exec->add(new Parameter(*p));
    if (exec->isEmpty()) return nullptr;
    exec->updateNames();
    return exec.release();
}

}  // namespace pantu
