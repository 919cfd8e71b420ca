// Staged rollouts of firmware versions: each rollout's stage and progress with the moves an operator may make,
// and a form to give a version that is not public yet its stages.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Table, html, useAction, useForm, useLoad } from '../ui.js';

const stateLabel = { running: '进行中', halted: '已暂停', completed: '已完成', aborted: '已中止' };
const moves = [
  { op: 'halt', label: '暂停', when: ['running'], kind: 'small' },
  { op: 'resume', label: '恢复', when: ['halted'], kind: 'small' },
  { op: 'advance', label: '推进', when: ['running', 'halted'], kind: 'small' },
  { op: 'abort', label: '中止', when: ['running', 'halted'], kind: 'small danger' },
];
const done = { halt: '已暂停', resume: '已恢复', advance: '已推进', abort: '已中止' };

function share(part, whole) {
  return whole > 0 ? `${Math.floor((part * 100) / whole)}%` : '-';
}

export function Rollouts({ rights }) {
  const [notice, setNotice] = useState('');
  const list = useLoad(() => api('GET', '/api/ui/pub/fw/rollout'), []);
  const versions = useLoad(() => api('GET', '/api/ui/fw/vers'), []);
  const { form, setForm, bind } = useForm({ ver: '', stages: '10:3600,50:86400,100:0', success: '90', error: '10' });
  const move = useAction(async ({ r, m }) => {
    if (!confirm(`确定${m.label}版本 ${r.ver} 的分阶段发布吗？`)) return;
    await api('PUT', '/api/ui/pub/fw/rollout', { ver: r.ver, op: m.op });
    setNotice(`版本 ${r.ver} 的分阶段发布${done[m.op]}`);
    list.reload();
  });
  const create = useAction(async () => {
    const ver = form.ver || (versions.data && versions.data[0] && versions.data[0].ver) || '';
    if (!ver) throw new Error('请选择固件版本');
    await api('POST', '/api/ui/pub/fw/rollout', { ver, stages: form.stages.trim(), success: form.success, error: form.error });
    setNotice(`已为版本 ${ver} 设置分阶段发布`);
    setForm({ ...form, ver: '' });
    list.reload();
  });
  const cols = [
    { title: '版本', key: 'ver' },
    { title: '状态', render: (r) => html`<span class=${'rollout ' + r.state}>${stateLabel[r.state] || r.state}</span>` },
    { title: '阶段', render: (r) => `第${r.stage}/${r.stages.length}阶段 ${r.percent}%` },
    {
      title: '本阶段结果',
      render: (r) => `提供 ${r.offered}，成功 ${r.succeeded}（${share(r.succeeded, r.offered)}），失败 ${r.failed}（${share(r.failed, r.offered)}）`,
    },
    { title: '阈值', render: (r) => `成功≥${r.success_pct}% 推进，失败≥${r.error_pct}% 暂停` },
    { title: '阶段外版本', render: (r) => r.prev || '无' },
    {
      title: '操作',
      render: (r) =>
        rights.rel_fw_state
          ? moves
              .filter((m) => m.when.includes(r.state))
              .map(
                (m) =>
                  html`<${Btn} kind=${m.kind} busy=${move.busy && move.running && move.running.r === r && move.running.m === m}
                    onClick=${() => move.run({ r, m })}>${m.label}<//>`,
              )
          : null,
    },
  ];
  return html`<${Card} title="分阶段发布">
    <p class="hint">阶段内的设备获得该版本，其余设备继续获得之前的公版；暂停后所有设备都获得之前的公版。</p>
    <${ErrorBar} error=${list.error} onRetry=${list.reload} />
    <${ErrorBar} error=${move.error} onRetry=${move.retry} onClose=${move.clear} />
    <${Notice} text=${notice} onClose=${() => setNotice('')} />
    <${Loading} show=${list.loading && !list.data} />
    ${list.data && html`<${Table} cols=${cols} rows=${list.data} rowKey=${(r) => r.ver} empty="没有分阶段发布" />`}
    ${rights.rel_fw_state &&
    html`<form class="form" onSubmit=${(e) => {
      e.preventDefault();
      create.run();
    }}>
      <h3>设置分阶段发布（须在设置为公版之前）</h3>
      <${Field} label="发布版本">
        <select name="rollout-ver" ...${bind('ver')} value=${form.ver || (versions.data && versions.data[0] && versions.data[0].ver) || ''}>
          ${(versions.data || []).map((v) => html`<option value=${v.ver}>${v.ver}</option>`)}
        </select>
      <//>
      <${ErrorBar} error=${versions.error} onRetry=${versions.reload} />
      <${Field} label="阶段（百分比:最短秒数）"><input name="stages" ...${bind('stages')} /><//>
      <div class="inline">
        <${Field} label="推进的成功比例（%）"><input name="success" type="number" min="1" max="100" ...${bind('success')} /><//>
        <${Field} label="暂停的失败比例（%）"><input name="error" type="number" min="1" max="100" ...${bind('error')} /><//>
      </div>
      <${ErrorBar} error=${create.error} onRetry=${create.retry} onClose=${create.clear} />
      <div class="form-actions"><${Btn} type="submit" kind="primary" busy=${create.busy} busyText="提交中…">设置分阶段发布<//></div>
    </form>`}
  <//>`;
}
