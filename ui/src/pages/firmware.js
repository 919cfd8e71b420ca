// Firmware: versions with their parts and notes, release-state changes, interim versions, and gray release to
// chosen devices or to all nodes of a mesh network.
import { useState } from 'preact/hooks';
import { api, request } from '../api.js';
import { Rollouts } from './rollout.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Pager, Table, html, useAction, useForm, useLoad } from '../ui.js';

const LIMIT = 10;
const states = ['未测试', 'alpha测试通过', 'beta测试通过', '公版'];
const nextLabel = ['设为alpha测试通过', '设为beta测试通过', '设为公版'];

export function Firmware({ rights }) {
  const [page, setPage] = useState(1);
  const [notice, setNotice] = useState('');
  const list = useLoad(() => api('GET', '/api/ui/fw/ver', { page, limit: LIMIT }), [page]);
  const promote = useAction(async (v) => {
    const to = v.public + 1;
    if (!confirm(`确定将版本 ${v.version} ${nextLabel[v.public]}吗？`)) return;
    // A state that is already reached comes back as code 200 with a message: show it.
    const env = await request('POST', '/api/ui/pub/fw', { ver: v.version, public: to });
    setNotice(env.mesg && env.mesg !== 'OK' ? env.mesg : `版本 ${v.version} 已${nextLabel[v.public].replace('设为', '设置为')}`);
    list.reload();
  });

  const cols = [
    { title: '版本', key: 'version' },
    { title: '状态', render: (v) => html`<span class=${'state s' + v.public}>${states[v.public] || v.public}</span>` },
    {
      title: '部件',
      render: (v) => html`<ul class="parts">${(v.artifacts || []).map(
        (a) => html`<li><b>${a.type}</b> ${(a.models || []).map((m) => `${m.model}${m.fmodel ? '/' + m.fmodel : ''} ${m.ver}`).join('；')}</li>`,
      )}</ul>`,
    },
    { title: '说明', render: (v) => html`<ul class="readme">${(v.readme || []).map((l) => html`<li>${l}</li>`)}</ul>` },
    { title: '日期', key: 'created' },
    {
      title: '操作',
      render: (v) =>
        rights.rel_fw_state && v.public < 3
          ? html`<${Btn} kind="small" busy=${promote.busy && promote.running === v} onClick=${() => promote.run(v)}>${nextLabel[v.public]}<//>`
          : null,
    },
  ];

  return html`<div class="page">
    <${Card} title="固件版本" actions=${html`<a class="card-link" href="#/fleet">设备版本分布</a>`}>
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${ErrorBar} error=${promote.error} onRetry=${promote.retry} onClose=${promote.clear} />
      <${Notice} text=${notice} onClose=${() => setNotice('')} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(v) => v.version} empty="还没有固件版本" />
        <${Pager} page=${page} limit=${LIMIT} total=${list.data.total} onPage=${setPage} />`}
    <//>
    <${Rollouts} rights=${rights} />
    <${Gray} rights=${rights} />
    <${Interim} />
  </div>`;
}

function Gray({ rights }) {
  const [filter, setFilter] = useState('');
  const [query, setQuery] = useState({ ident: '', page: 1 });
  const [notice, setNotice] = useState('');
  const { form, setForm, bind } = useForm({ ver: '', sns: '', network: '' });
  const versions = useLoad(() => api('GET', '/api/ui/fw/vers'), []);
  const list = useLoad(() => api('GET', '/api/ui/pub/fw/device', { ...query, limit: LIMIT }), [query.ident, query.page]);
  const assign = useAction(async () => {
    const ver = form.ver || (versions.data && versions.data[0] && versions.data[0].ver) || '';
    if (!ver) throw new Error('请选择固件版本');
    await api('POST', '/api/ui/pub/fw/device', { ver, sns: form.sns, network: form.network });
    setNotice(`已将 ${form.sns} 设置为版本 ${ver} 的灰度设备`);
    setForm({ ...form, sns: '', network: '' });
    list.reload();
  });
  const lookup = useAction(async () => {
    const nodes = (await api('GET', '/api/ui/nodes', { ident: form.network.trim() })) || [];
    if (!nodes.length) throw new Error(`网络 ${form.network} 下没有节点`);
    const net = nodes[0].network || form.network;
    setForm({ ...form, network: net, sns: nodes.map((n) => n.serial).join(',') });
  });
  const remove = useAction(async (serial) => {
    if (!confirm(`确定将 ${serial} 从灰度中移除吗？`)) return;
    await api('DELETE', '/api/ui/pub/fw/device', { sns: serial });
    setNotice(`已将 ${serial} 从灰度中移除`);
    list.reload();
  });
  const cols = [
    { title: '设备序列号', key: 'serial' },
    { title: '固件版本', key: 'ver' },
    { title: '网络', key: 'network' },
    {
      title: '操作',
      render: (r) =>
        rights.rel_fw_pub
          ? html`<${Btn} kind="small danger" busy=${remove.busy && remove.running === r.serial} onClick=${() => remove.run(r.serial)}>移除<//>`
          : null,
    },
  ];
  return html`<${Card} title="灰度发布">
    <form class="filters" onSubmit=${(e) => {
      e.preventDefault();
      setQuery({ ident: filter, page: 1 });
    }}>
      <${Field} label="设备序列号或网络ID"><input name="ident" value=${filter} onInput=${(e) => setFilter(e.currentTarget.value)} /><//>
      <${Btn} type="submit" kind="primary" busy=${list.loading} busyText="查询中…">查询<//>
    </form>
    <${ErrorBar} error=${list.error} onRetry=${list.reload} />
    <${ErrorBar} error=${remove.error} onRetry=${remove.retry} onClose=${remove.clear} />
    <${Notice} text=${notice} onClose=${() => setNotice('')} />
    ${list.data &&
    html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(r) => r.serial} empty="没有灰度设备" />
      <${Pager} page=${query.page} limit=${LIMIT} total=${list.data.total} onPage=${(p) => setQuery({ ...query, page: p })} />`}
    ${rights.rel_fw_pub &&
    html`<form class="form" onSubmit=${(e) => {
      e.preventDefault();
      assign.run();
    }}>
      <h3>新增灰度</h3>
      <${Field} label="固件版本">
        <select name="ver" ...${bind('ver')} value=${form.ver || (versions.data && versions.data[0] && versions.data[0].ver) || ''}>
          ${(versions.data || []).map((v) => html`<option value=${v.ver}>${v.ver}</option>`)}
        </select>
      <//>
      <${ErrorBar} error=${versions.error} onRetry=${versions.reload} />
      <div class="inline">
        <${Field} label="按网络（网络ID）"><input name="network" ...${bind('network')} placeholder="如 B:1234" /><//>
        <${Btn} busy=${lookup.busy} busyText="查找中…" disabled=${!form.network.trim()} onClick=${() => lookup.run()}>查找网络节点<//>
      </div>
      <${ErrorBar} error=${lookup.error} onRetry=${lookup.retry} onClose=${lookup.clear} />
      <${Field} label="设备序列号（逗号分隔）"><textarea name="sns" rows="2" ...${bind('sns')}></textarea><//>
      <${ErrorBar} error=${assign.error} onRetry=${assign.retry} onClose=${assign.clear} />
      <div class="form-actions"><${Btn} type="submit" kind="primary" busy=${assign.busy} busyText="提交中…">灰度升级<//></div>
    </form>`}
  <//>`;
}

// Devices step through every interim version on their way, and fetch its parts: so only a full version that
// exists can be one, picked from the list of versions.
function Interim() {
  const [ver, setVer] = useState('');
  const [notice, setNotice] = useState('');
  const list = useLoad(() => api('GET', '/api/fwver/interim'), []);
  const versions = useLoad(() => api('GET', '/api/ui/fw/vers'), []);
  const taken = new Set((list.data || []).map((r) => r.ver));
  const choices = (versions.data || []).map((v) => v.ver).filter((v) => !taken.has(v));
  const add = useAction(async () => {
    if (!ver) throw new Error('请选择要添加的中间版本');
    await api('POST', '/api/fwver/interim', { ver });
    setNotice(`已添加中间版本 ${ver}`);
    setVer('');
    list.reload();
  });
  const del = useAction(async (v) => {
    if (!confirm(`确定删除中间版本 ${v} 吗？`)) return;
    await api('DELETE', '/api/fwver/interim', { ver: v });
    setNotice(`已删除中间版本 ${v}`);
    list.reload();
  });
  return html`<${Card} title="中间版本">
    <p class="hint">设备升级时必须先经过的版本。</p>
    <${ErrorBar} error=${list.error} onRetry=${list.reload} />
    <${ErrorBar} error=${del.error} onRetry=${del.retry} onClose=${del.clear} />
    <${Notice} text=${notice} onClose=${() => setNotice('')} />
    <${Loading} show=${list.loading && !list.data} />
    ${list.data &&
    html`<${Table} cols=${[
      { title: '版本', key: 'ver' },
      { title: '操作', render: (r) => html`<${Btn} kind="small danger" busy=${del.busy && del.running === r.ver} onClick=${() => del.run(r.ver)}>删除<//>` },
    ]} rows=${list.data} rowKey=${(r) => r.ver} empty="没有中间版本" />`}
    <form class="filters" onSubmit=${(e) => {
      e.preventDefault();
      add.run();
    }}>
      <${Field} label="添加中间版本">
        <select name="interim" value=${ver} onChange=${(e) => setVer(e.currentTarget.value)}>
          <option value="">请选择固件版本</option>
          ${choices.map((v) => html`<option value=${v}>${v}</option>`)}
        </select>
      <//>
      <${Btn} type="submit" kind="primary" busy=${add.busy} busyText="添加中…" disabled=${!ver}>添加<//>
    </form>
    <${ErrorBar} error=${versions.error} onRetry=${versions.reload} />
    <${ErrorBar} error=${add.error} onRetry=${add.retry} onClose=${add.clear} />
  <//>`;
}
