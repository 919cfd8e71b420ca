// Operation log: who changed what, filtered by action and target, newest first.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Pager, Table, fmtTime, html, useForm, useLoad } from '../ui.js';

const LIMIT = 20;

export function OpLog() {
  const filter = useForm({ action: '', target: '' });
  const [query, setQuery] = useState({ action: '', target: '', page: 1 });
  const actions = useLoad(() => api('GET', '/api/ui/oplog/action'), []);
  const list = useLoad(
    () => api('GET', '/api/ui/oplog', { ...query, limit: LIMIT }),
    [query.action, query.target, query.page],
  );
  const cols = [
    { title: '时间', render: (r) => fmtTime(r.timestamp) },
    { title: '操作者', render: (r) => r.oper_name || r.oper_id },
    { title: '操作', key: 'action' },
    { title: '结果', key: 'result' },
    { title: '来源地址', key: 'cli_addr' },
  ];
  return html`<div class="page">
    <${Card} title="操作记录">
      <form class="filters" onSubmit=${(e) => {
        e.preventDefault();
        setQuery({ ...filter.form, page: 1 });
      }}>
        <${Field} label="操作类型">
          <select name="action" ...${filter.bind('action')}>
            <option value="">全部</option>
            ${(actions.data || []).map((a) => html`<option value=${a.key}>${a.label}</option>`)}
          </select>
        <//>
        <${Field} label="操作目标"><input name="target" placeholder="版本号或设备序列号，逗号分隔" ...${filter.bind('target')} /><//>
        <${Btn} type="submit" kind="primary" busy=${list.loading} busyText="查询中…">查询<//>
      </form>
      <${ErrorBar} error=${actions.error} onRetry=${actions.reload} />
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${cols} rows=${list.data.list} empty="没有操作记录" />
        <${Pager} page=${query.page} limit=${LIMIT} total=${list.data.total}
          onPage=${(p) => setQuery({ ...query, page: p })} />`}
    <//>
  </div>`;
}
