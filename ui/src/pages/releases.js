// App releases: upload a package in chunks and register it, list and delete releases, publish them to everybody
// (at once or in stages) or to listed phones, steer the stages, and withdraw publications.
import { useRef, useState } from 'preact/hooks';
import { api, uploadFile } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Notice, Pager, Table, fmtTime, html, useAction, useForm, useLoad } from '../ui.js';

const LIMIT = 10;

export function AppReleases({ rights }) {
  const products = useLoad(() => api('GET', '/api/ui/app', { page: 0 }), []);
  const [prod, setProd] = useState('');
  const [notice, setNotice] = useState('');
  const [publishing, setPublishing] = useState(null);
  const [pubsVersion, setPubsVersion] = useState(0);
  const current = prod || (products.data && products.data[0] && products.data[0].prod) || '';
  const rels = useLoad(() => (current ? api('GET', '/api/ui/app/rel', { prod: current }) : []), [current]);
  const del = useAction(async (r) => {
    if (!confirm(`确定删除 ${r.prod} 的版本 ${r.rev} 吗？`)) return;
    const text = await api('DELETE', '/api/ui/app/rel', { prod: r.prod, rev: r.rev });
    setNotice(text || '已删除');
    rels.reload();
  });

  const cols = [
    { title: '版本号', key: 'rev' },
    { title: '文件', render: (r) => html`<a href=${r.url} download>${r.src}</a>` },
    { title: '说明', key: 'memo' },
    { title: '上传者', key: 'user' },
    { title: '时间', render: (r) => fmtTime(r.created) },
    {
      title: '操作',
      render: (r) => html`<div class="row-actions">
        ${rights.rel_app_pub && html`<button type="button" class="small" onClick=${() => setPublishing(r)}>发布</button>`}
        ${rights.rel_app_add &&
        html`<${Btn} kind="small danger" busy=${del.busy && del.running === r} onClick=${() => del.run(r)}>删除<//>`}
      </div>`,
    },
  ];

  return html`<div class="page">
    <${Card} title="APP版本">
      <div class="filters">
        <${Field} label="产品">
          <select name="prod" value=${current} onChange=${(e) => setProd(e.currentTarget.value)}>
            ${(products.data || []).map((p) => html`<option value=${p.prod}>${p.name}（${p.prod}）</option>`)}
          </select>
        <//>
      </div>
      <${ErrorBar} error=${products.error} onRetry=${products.reload} />
      <${ErrorBar} error=${rels.error} onRetry=${rels.reload} />
      <${ErrorBar} error=${del.error} onRetry=${del.retry} onClose=${del.clear} />
      <${Notice} text=${notice} onClose=${() => setNotice('')} />
      <${Loading} show=${rels.loading && !rels.data} />
      ${rels.data && html`<${Table} cols=${cols} rows=${rels.data} rowKey=${(r) => r.rev} empty="该产品还没有版本" />`}
    <//>
    ${rights.rel_app_add &&
    html`<${Upload} prod=${current} releases=${rels.data || []} onDone=${(name) => {
      setNotice(`已登记版本文件 ${name}`);
      rels.reload();
    }} />`}
    ${publishing &&
    html`<${PublishForm} key=${publishing.prod + publishing.rev} rel=${publishing} onCancel=${() => setPublishing(null)}
      onDone=${() => {
        setNotice(`已发布 ${publishing.prod} 版本 ${publishing.rev}`);
        setPublishing(null);
        setPubsVersion(pubsVersion + 1);
      }} />`}
    <${Publications} prod=${current} version=${pubsVersion} rights=${rights} />
  </div>`;
}

// Registering a file that is already a release only replaces that release's note, so a second submit of the
// same file (or of a file the list already holds) asks first; after a registration the form starts empty.
function Upload({ prod, releases, onDone }) {
  const [file, setFile] = useState(null);
  const [memo, setMemo] = useState('');
  const [progress, setProgress] = useState(null);
  const [stage, setStage] = useState('');
  const [uploaded, setUploaded] = useState(''); // a file already in the store waiting for registration
  const [registered, setRegistered] = useState(''); // the file this form registered last
  const input = useRef(null);
  const work = useAction(async (resume) => {
    if (!file) throw new Error('请选择要上传的安装包');
    if (prod && !file.name.startsWith(prod + '_')) {
      throw new Error(`文件名须以“${prod}_版本号.”开头，例如 ${prod}_12.2.0.1.apk`);
    }
    const known = releases.find((r) => r.src === file.name);
    if (uploaded !== file.name && (registered === file.name || known)) {
      const note = known && known.memo ? `“${known.memo}”` : '';
      const what = memo.trim() ? `“${memo.trim()}”` : '空白';
      if (!confirm(`${file.name} 已经登记过。再次登记会把该版本的发布注记${note}改为${what}。确定继续吗？`)) return;
    }
    if (uploaded !== file.name) {
      setStage('上传中');
      await uploadFile(file, { resume, onProgress: (sent, total) => setProgress(total ? sent / total : 1) });
      setUploaded(file.name);
    }
    setStage('登记中');
    await api('POST', '/api/ui/app/rel', { file: file.name, memo });
    setStage('');
    setUploaded('');
    setProgress(null);
    setMemo('');
    setRegistered(file.name);
    setFile(null);
    if (input.current) input.current.value = '';
    onDone(file.name);
  });
  const pct = progress === null ? null : Math.floor(progress * 100);
  return html`<${Card} title="上传新版本">
    <form class="form" onSubmit=${(e) => {
      e.preventDefault();
      work.run(false);
    }}>
      <${Field} label="安装包（apk 或 exe）">
        <input type="file" name="package" accept=".apk,.exe" ref=${input} onChange=${(e) => {
          setFile(e.currentTarget.files[0] || null);
          setProgress(null);
          setUploaded('');
        }} />
      <//>
      <${Field} label="发布注记"><input name="memo" value=${memo} onInput=${(e) => setMemo(e.currentTarget.value)} /><//>
      ${pct !== null &&
      html`<div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${pct}>
        <div class="bar" style=${`width:${pct}%`}></div><span>${stage} ${pct}%</span>
      </div>`}
      <${ErrorBar} error=${work.error} onRetry=${() => work.run(true)} onClose=${work.clear} />
      <div class="form-actions">
        <${Btn} type="submit" kind="primary" busy=${work.busy} busyText=${(stage || '处理中') + '…'}>上传并登记<//>
      </div>
    </form>
  <//>`;
}

function PublishForm({ rel, onDone, onCancel }) {
  const { form, bind, check } = useForm({ memo: '', forced: false, phones: '', stages: '' });
  const pub = useAction(async () => {
    const args = { prod: rel.prod, rev: rel.rev, memo: form.memo, forced: form.forced, phones: form.phones };
    if (form.stages.trim()) args.stages = form.stages;
    await api('POST', '/api/ui/app/pub', args);
    onDone();
  });
  return html`<${Card} focus title=${`发布 ${rel.prod} 版本 ${rel.rev}`}>
    <form class="form" onSubmit=${(e) => {
      e.preventDefault();
      pub.run();
    }}>
      <${Field} label="发布说明"><input name="pubmemo" ...${bind('memo')} /><//>
      <${Field} label="灰度手机号（逗号分隔，留空为公开发布）"><textarea name="phones" rows="2" ...${bind('phones')}></textarea><//>
      <${Field} label="分阶段（公开发布时：百分比[:最短时长]，如 10,50:24h,100；留空为一次发布给所有人）">
        <input name="stages" placeholder="10,50:24h,100" ...${bind('stages')} />
      <//>
      <label class="check"><input type="checkbox" name="forced" ...${check('forced')} /> 强制更新</label>
      <${ErrorBar} error=${pub.error} onRetry=${pub.retry} onClose=${pub.clear} />
      <div class="form-actions">
        <${Btn} type="submit" kind="primary" busy=${pub.busy} busyText="发布中…">确认发布<//>
        <button type="button" onClick=${onCancel}>取消</button>
      </div>
    </form>
  <//>`;
}

const STAGE_STATES = { running: '进行中', halted: '已暂停', aborted: '已终止' };

// "分阶段 2/3：50%（进行中，…起自动进入下一阶段）"
function stageText(st) {
  let text = `分阶段 ${st.stage + 1}/${st.stages.length}：${st.percent}%（${STAGE_STATES[st.state] || st.state}`;
  if (st.next) text += `，${fmtTime(st.next)} 起自动进入下一阶段`;
  return text + '）';
}

// The operator's changes of a staged publication: what each state allows.
function StageButtons({ p, change }) {
  const st = p.stage;
  if (!st || st.state === 'aborted') return null;
  const busy = (op) => change.busy && change.running && change.running.p === p && change.running.op === op;
  const btn = (op, label, kind = 'small') =>
    html`<${Btn} kind=${kind} busy=${busy(op)} onClick=${() => change.run({ p, op })}>${label}<//>`;
  return html`${st.stage + 1 < st.stages.length && btn('advance', '推进')}
    ${st.state === 'running' && btn('halt', '暂停')}
    ${st.state === 'halted' && btn('resume', '恢复')}
    ${btn('abort', '终止', 'small danger')}`;
}

const STAGE_ASK = {
  advance: (p) => `确定将 ${p.prod} 版本 ${p.rev} 推进到下一阶段（${p.stage.stages[p.stage.stage + 1].percent}%）吗？`,
  abort: (p) => `确定终止 ${p.prod} 版本 ${p.rev} 的分阶段发布吗？终止后不再向任何客户端提供该版本，且不能恢复。`,
};
const STAGE_DONE = { advance: '已推进', halt: '已暂停', resume: '已恢复', abort: '已终止' };

// A publication that lists phones cannot be withdrawn while they are attached, and publishing only adds phones;
// publishing it again without phones detaches them, so withdrawing such a publication does that first and
// withdraws at once after.
function Publications({ prod, version, rights }) {
  const [page, setPage] = useState(1);
  const [notice, setNotice] = useState('');
  const list = useLoad(() => api('GET', '/api/ui/app/pub', { prod, page, limit: LIMIT }), [prod, page, version]);
  const withdraw = useAction(async (p) => {
    const gray = !p.public;
    const ask = gray
      ? `${p.prod} 版本 ${p.rev} 是灰度发布（手机号：${p.phones}）。撤回将先清除这些灰度手机号，再删除该发布。确定撤回吗？`
      : `确定撤回 ${p.prod} 版本 ${p.rev} 的发布吗？`;
    if (!confirm(ask)) return;
    try {
      if (gray) {
        await api('POST', '/api/ui/app/pub', { prod: p.prod, rev: p.rev, memo: p.memo, forced: !!p.forced, phones: '' });
      }
      try {
        await api('DELETE', '/api/ui/app/pub', { prod: p.prod, rev: p.rev });
      } catch (e) {
        // Without its phones the publication is public until the withdrawal goes through: say so plainly.
        if (gray) e.message = `灰度手机号已清除，但撤回失败（${e.message}）。该版本现为公开发布，请立即重试撤回。`;
        throw e;
      }
    } finally {
      // Half done (phones detached, the withdrawal failed) shows as it is, and a retry goes on from there.
      list.reload();
    }
    setNotice(`已撤回 ${p.prod} 版本 ${p.rev}`);
  });
  const change = useAction(async ({ p, op }) => {
    if (STAGE_ASK[op] && !confirm(STAGE_ASK[op](p))) return;
    try {
      await api('POST', '/api/ui/app/pub/stage', { prod: p.prod, rev: p.rev, op });
    } finally {
      list.reload();
    }
    setNotice(`${STAGE_DONE[op]} ${p.prod} 版本 ${p.rev} 的分阶段发布`);
  });
  const cols = [
    { title: '产品', render: (p) => `${p.name || ''}（${p.prod}）` },
    { title: '版本号', key: 'rev' },
    { title: '范围', render: (p) => (p.public ? (p.stage ? stageText(p.stage) : '公开') : `灰度：${p.phones}`) },
    { title: '强制', render: (p) => (p.forced ? '是' : '否') },
    { title: '说明', key: 'memo' },
    { title: '发布者', key: 'user' },
    { title: '时间', render: (p) => fmtTime(p.updated) },
    {
      title: '操作',
      render: (p) =>
        rights.rel_app_pub
          ? html`<div class="row-actions">
              ${p.public && html`<${StageButtons} p=${p} change=${change} />`}
              <${Btn} kind="small danger" busy=${withdraw.busy && withdraw.running === p}
                onClick=${() => withdraw.run(p)}>撤回<//>
            </div>`
          : null,
    },
  ];
  return html`<${Card} title="发布记录">
    <${ErrorBar} error=${list.error} onRetry=${list.reload} />
    <${ErrorBar} error=${withdraw.error} onRetry=${withdraw.retry} onClose=${withdraw.clear} />
    <${ErrorBar} error=${change.error} onRetry=${change.retry} onClose=${change.clear} />
    <${Notice} text=${notice} onClose=${() => setNotice('')} />
    <${Loading} show=${list.loading && !list.data} />
    ${list.data &&
    html`<${Table} cols=${cols} rows=${list.data.list} rowKey=${(p) => p.id} empty="没有发布记录" />
      <${Pager} page=${page} limit=${LIMIT} total=${list.data.total} onPage=${setPage} />`}
  <//>`;
}
