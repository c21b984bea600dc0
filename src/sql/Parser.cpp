#include "sql/Parser.h"

#include "core/CoreException.h"
#include "dbapi/Parameter.h"
#include "dbapi/ParameterCollection.h"
#include "sql/PreParser.h"

namespace pantu {

Parser::Parser(const std::wstring& sql, bool delIds, int addRID)
    : m_preparser(std::make_unique<PreParser>(delIds, addRID)),
      m_sql(sql),
      m_Parameters(std::make_unique<ParameterCollection>()) {}

Parser::~Parser() = default;

void Parser::preparse() { m_sqlResult.reset(m_preparser->PreParse(m_sql, m_Parameters.get())); }

StatementType Parser::getStatementType() const { return m_sqlResult ? m_sqlResult->p_eStmtType : UPDATE; }

std::wstring Parser::getOptionName() const { throw CoreException("getOptionName Not Supported"); }

std::wstring Parser::getOptionValue() const { throw CoreException("getOptionValue Not Supported"); }

int Parser::getParametersCount() const { return m_Parameters->size() - m_preparser->m_ExecParamCount; }

std::wstring Parser::getPreparsedSQL() const { return m_sqlResult ? m_sqlResult->sResult : std::wstring(); }

std::vector<Parser::ParserParameter> Parser::getParameters() const {
    std::vector<ParserParameter> out;
    for (const Parameter* p : m_Parameters->params) {
        if (p == nullptr || p->isExecParam()) continue;
        out.push_back(ParserParameter{p->GetParamType(), const_cast<pantu::Variable*>(p->literalValue())});
    }
    return out;
}

ListWriter* Parser::getParamInfo() const { return m_preparser->ParamInfoGet(); }

ParameterCollection* Parser::getExecParams() const {
    auto exec = std::make_unique<ParameterCollection>();
    for (const Parameter* p : m_Parameters->params)
        if (p != nullptr && p->isExecParam()) exec->add(new Parameter(*p));
    if (exec->isEmpty()) return nullptr;
    exec->updateNames();
    return exec.release();
}

}  // namespace pantu
